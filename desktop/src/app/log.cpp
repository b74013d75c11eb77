#include "desktop/app/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>
#include <memory>

#include "desktop/app/paths.h"
#include <runtime/text.h>
#include "desktop/app/version.h"
#include "runtime/panic.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Set once by init_log and never changed afterwards.
struct LogSlots {
  std::optional<fs::path> path;
  std::unique_ptr<LogFile> file;
};
std::atomic<LogSlots*> g_slots{nullptr};

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto d = t.time_since_epoch();
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view text) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  if (since.count() < 0) since = decltype(since)::zero();
  const std::uint64_t secs = duration_cast<seconds>(since).count();
  const std::uint64_t nanos = duration_cast<nanoseconds>(since - seconds(secs)).count();
  return fmt::format("[{:02}:{:02}:{:02}.{:03}Z] {}\n", (secs / 3600) % 24, (secs / 60) % 60,
                     secs % 60, nanos / 1'000'000, text);
}

LogFile::LogFile(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::write_line(std::string_view line) {
  if (fd_ < 0) return;
  std::lock_guard guard(lock_);
  // One write per line so that lines of different threads never interleave; a short write
  // (a full disk) loses the rest of the line, which is all the log can do about it.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<fs::path> logs_dir() {
  // The diagnostics marker and the default log live under LOCALAPPDATA's counterpart.
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  return *base / "logs";
}

bool logs_dir_has(std::string_view name) {
  const auto dir = logs_dir();
  if (!dir) return false;
  std::error_code ec;
  const auto st = fs::symlink_status(*dir / fs::path(std::string(name)), ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::optional<fs::path> choose_log_path() {
  std::error_code ec;
  if (const char* chosen = std::getenv("RC_LOG_FILE")) {
    fs::path path(chosen);
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return std::nullopt;
    }
    return path;
  }
  const auto dir = logs_dir();
  if (!dir) return std::nullopt;
  fs::create_directories(*dir, ec);
  if (ec) return std::nullopt;
  fs::path path = *dir / "kelvora.log";
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kLogRotateBytes) fs::rename(path, *dir / "kelvora.log.old", ec);
  return path;
}

void log_line(std::string_view text) {
  LogSlots* slots = g_slots.load(std::memory_order_acquire);
  if (slots == nullptr || !slots->file) return;
  const std::string line = format_log_line(std::chrono::system_clock::now(), text);
  slots->file->write_line(line);
}

void log_and_print(std::string_view text) {
  log_line(text);
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string log_path() {
  LogSlots* slots = g_slots.load(std::memory_order_acquire);
  if (slots == nullptr || !slots->path) return {};
  return slots->path->string();
}

void init_log() {
  auto slots = std::make_unique<LogSlots>();
  slots->path = choose_log_path();
  if (slots->path) {
    auto file = std::make_unique<LogFile>(*slots->path);
    if (file->is_open()) slots->file = std::move(file);
  }
  LogSlots* expected = nullptr;
  if (!g_slots.compare_exchange_strong(expected, slots.get(), std::memory_order_acq_rel)) return;
  slots.release();  // lives for the rest of the process

  runtime::PanicHook previous = runtime::take_panic_hook();
  runtime::set_panic_hook([previous](const std::string& description) {
    log_line("PANIC: " + description);
    if (previous) previous(description);
  });

  log_line(fmt::format("--- launch: Kelvora v{} ({}) unix={} log={} ---", kVersion, kPlatform,
                       unix_seconds(std::chrono::system_clock::now()), log_path()));
}

bool rc_diag_is_one() {
  const auto v = runtime::env_text("RC_DIAG");
  return v && runtime::trim_unicode(*v) == "1";
}

bool compute_diag_enabled() { return rc_diag_is_one() || logs_dir_has("diag.on"); }

bool diag_enabled() {
  static const bool enabled = compute_diag_enabled();
  return enabled;
}

}  // namespace kelvora
