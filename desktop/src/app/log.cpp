#include "desktop/app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <utility>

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

int open_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  make_file_private(fd);
  return fd;
}

// Writes text that is already escaped; the panic hook's two-line description comes this way.
void write_escaped_line(std::string_view text) {
  LogSlots* slots = g_slots.load(std::memory_order_acquire);
  if (slots == nullptr || !slots->file) return;
  slots->file->write_line(format_log_line(std::chrono::system_clock::now(), text));
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
    if (c == '\n' || c == '\r') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));  // C1: U+0080 to U+009F
      i += 1;
    } else if (const auto three = text.substr(i, 3); three == "\xe2\x80\xa8" || three == "\xe2\x80\xa9") {
      out += three[2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string outside_text(std::string_view text) {
  // Counts characters by their first bytes, so a cut never splits one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == kOutsideTextChars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

PeerLineLimit::PeerLineLimit(std::string tag, std::size_t per_second)
    : tag_(std::move(tag)), per_second_(per_second) {}

bool PeerLineLimit::admit(std::string_view kind, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.name == kind; });
  if (it == kinds_.end()) it = kinds_.insert(kinds_.end(), Kind{std::string(kind)});
  if (now >= it->second_ends) {
    it->second_ends = now + std::chrono::seconds(1);
    it->written = 0;
  }
  if (it->written < per_second_) {
    ++it->written;
    return true;
  }
  ++it->left_out;
  return false;
}

std::vector<std::string> PeerLineLimit::reports(Clock::time_point now) { return take_reports(now); }

std::vector<std::string> PeerLineLimit::final_reports() { return take_reports(std::nullopt); }

std::vector<std::string> PeerLineLimit::take_reports(std::optional<Clock::time_point> now) {
  std::vector<std::string> out;
  std::lock_guard guard(lock_);
  for (Kind& k : kinds_) {
    if (k.left_out == 0 || (now && *now < k.second_ends)) continue;
    out.push_back(fmt::format("{} left out {} lines of {} (at most {} a second)", tag_, k.left_out, k.name, per_second_));
    k.left_out = 0;
  }
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view text) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  if (since.count() < 0) since = decltype(since)::zero();
  const std::uint64_t secs = duration_cast<seconds>(since).count();
  const std::uint64_t nanos = duration_cast<nanoseconds>(since - seconds(secs)).count();
  return fmt::format("[{:02}:{:02}:{:02}.{:03}Z] {}\n", (secs / 3600) % 24, (secs / 60) % 60,
                     secs % 60, nanos / 1'000'000, text);
}

LogFile::LogFile(const fs::path& path, std::optional<fs::path> rotate_to)
    : path_(path), rotate_to_(std::move(rotate_to)), fd_(open_log(path)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::is_open() const {
  std::lock_guard guard(lock_);
  return fd_ >= 0;
}

void LogFile::rotate_before(std::size_t line_bytes) {
  struct stat open_file {};
  if (::fstat(fd_, &open_file) != 0) return;
  const auto size = static_cast<std::uintmax_t>(open_file.st_size);
  if (size == 0 || size + line_bytes <= kLogRotateBytes) return;
  // Another instance of the program may have moved the file already: then its new file is
  // taken, and the file it moved is left alone.
  struct stat named {};
  const bool still_ours = ::stat(path_.c_str(), &named) == 0 && named.st_dev == open_file.st_dev &&
                          named.st_ino == open_file.st_ino;
  if (still_ours && ::rename(path_.c_str(), rotate_to_->c_str()) != 0) return;
  const int fresh = open_log(path_);
  if (fresh < 0) return;  // the moved file goes on taking the lines
  ::close(fd_);
  fd_ = fresh;
}

void LogFile::write_line(std::string_view line) {
  std::lock_guard guard(lock_);
  if (fd_ < 0) return;
  if (rotate_to_) rotate_before(line.size());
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
  // The log holds e-mail addresses, peer addresses and peer text: only the user may read it.
  if (!make_private_folder(dir->parent_path()) || !make_private_folder(*dir)) return std::nullopt;
  fs::path path = *dir / "kelvora.log";
  const fs::path old = *dir / "kelvora.log.old";
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kLogRotateBytes) fs::rename(path, old, ec);
  // A rotated log that an older version left readable by others is narrowed as well.
  if (const int fd = ::open(old.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    make_file_private(fd);
    ::close(fd);
  }
  return path;
}

void log_line(std::string_view text) { write_escaped_line(escape_log_text(text)); }

void log_and_print(std::string_view text) {
  std::string line = escape_log_text(text);
  write_escaped_line(line);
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
    // The default log is rotated while the program runs as at start; a chosen one never is.
    std::optional<fs::path> rotate_to;
    if (std::getenv("RC_LOG_FILE") == nullptr) rotate_to = slots->path->parent_path() / "kelvora.log.old";
    auto file = std::make_unique<LogFile>(*slots->path, std::move(rotate_to));
    if (file->is_open()) slots->file = std::move(file);
  }
  LogSlots* expected = nullptr;
  if (!g_slots.compare_exchange_strong(expected, slots.get(), std::memory_order_acq_rel)) return;
  slots.release();  // lives for the rest of the process

  runtime::PanicHook previous = runtime::take_panic_hook();
  runtime::set_panic_hook([previous](const std::string& description) {
    // The description is the place, a line feed and the message: that one line feed stays, the
    // message (which may quote outside text) is escaped like any line, also in the report of
    // the previous hook on standard error.
    const auto feed = description.find('\n');
    const std::string escaped =
        feed == std::string::npos
            ? escape_log_text(description)
            : escape_log_text(std::string_view(description).substr(0, feed)) + "\n" +
                  escape_log_text(std::string_view(description).substr(feed + 1));
    write_escaped_line("PANIC: " + escaped);
    if (previous) previous(escaped);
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
