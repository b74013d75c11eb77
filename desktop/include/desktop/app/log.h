// The program's log file, its panic hook and the diagnostics switch.
//
// One plain-text file; every line is "[HH:MM:SS.mmmZ] text" in UTC and is handed to the
// operating system at once, so whatever was logged before a crash is in the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

inline constexpr std::uintmax_t kLogRotateBytes = 2'000'000;

// Opens the log once per process (later calls do nothing), installs the panic hook and
// writes the launch line. Never fails: any problem leaves the program without a log file.
void init_log();

// Appends one line to the log file; does nothing before init_log or without a file.
void log_line(std::string_view text);

// log_line, then the same text and a line feed on standard error: how every part of the
// program reports what it does.
void log_and_print(std::string_view text);

// The chosen log path as display text, empty when none was chosen.
std::string log_path();

// The default logs folder (<app data>/logs), not created or checked.
std::optional<std::filesystem::path> logs_dir();

// True when an entry of that name (file or folder) exists in the logs folder.
bool logs_dir_has(std::string_view name);

// Whether the per-second diagnostics lines are written; computed once per process.
bool diag_enabled();

// --- the pieces behind these, for the program's own tests ---

// The diagnostics switch as it is computed on first use.
bool compute_diag_enabled();

// True when RC_DIAG is valid text that equals "1" after trimming white space.
bool rc_diag_is_one();

// "[HH:MM:SS.mmmZ] text\n" for the given wall-clock time (0 before 1970).
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view text);

// Chooses the log's path from RC_LOG_FILE or the default folder, creating folders and
// rotating an oversized default log; none when no path can be chosen.
std::optional<std::filesystem::path> choose_log_path();

// An open log file; writes whole lines under a lock.
class LogFile {
 public:
  explicit LogFile(const std::filesystem::path& path);  // opens for appending, or stays closed
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void write_line(std::string_view text);

 private:
  int fd_ = -1;
  std::mutex lock_;
};

}  // namespace kelvora
