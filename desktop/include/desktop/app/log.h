// The program's log file, its panic hook and the diagnostics switch.
//
// One plain-text file; every line is "[HH:MM:SS.mmmZ] text" in UTC and is handed to the
// operating system at once, so whatever was logged before a crash is in the file. The file and
// its folders are private to the user. The default log is moved to "kelvora.log.old" when it is
// above kLogRotateBytes at start, and while the program runs before a line would take it there.
//
// Outside text (a server's, a peer's or the page's) must not be able to forge lines or fill the
// disk: every line has its control characters escaped where it is written, call sites cut
// outside text with outside_text, and lines that a peer's messages cause go through a
// PeerLineLimit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

inline constexpr std::uintmax_t kLogRotateBytes = 2'000'000;

// How many characters of one outside text a log line holds.
inline constexpr std::size_t kOutsideTextChars = 300;

// How many lines of one kind that a peer's messages cause are written per second.
inline constexpr std::size_t kPeerLinesPerSecond = 5;

// Opens the log once per process (later calls do nothing), installs the panic hook and
// writes the launch line. Never fails: any problem leaves the program without a log file.
void init_log();

// Appends one line to the log file; does nothing before init_log or without a file. The text's
// control characters are escaped (see escape_log_text).
void log_line(std::string_view text);

// log_line, then the same escaped text and a line feed on standard error: how every part of
// the program reports what it does.
void log_and_print(std::string_view text);

// The text as it stands in a log line: line breaks (CR LF, LF or CR) become "\n", a tab "\t",
// other control characters "\xHH" (C0 and DEL) or "\uHHHH" (C1, and the line and paragraph
// separators U+2028 and U+2029), so that no text starts a line of its own. Anything else,
// also bytes that are not UTF-8, is kept.
std::string escape_log_text(std::string_view text);

// Outside text cut to its first kOutsideTextChars characters; a cut text ends with "…".
std::string outside_text(std::string_view text);

// Limits the lines that one peer's messages cause: per kind, at most `per_second` lines in a
// second (counted from the first line of that second); the lines beyond are left out and
// counted, and once their second is over a report line says how many. Safe to share between
// threads; the time is passed in, so a test drives it without real time.
class PeerLineLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `tag` begins the report lines ("[host]", "[viewer]").
  explicit PeerLineLimit(std::string tag, std::size_t per_second = kPeerLinesPerSecond);

  // True when a line of `kind` may be written at `now`; false counts it as left out. `kind`
  // names the lines in the report, for example "the viewer's keyframe requests".
  bool admit(std::string_view kind, Clock::time_point now);

  // The report lines of every kind with lines left out in a second that is over at `now`
  // ("[host] left out 42 lines of the viewer's keyframe requests (at most 5 a second)"); each
  // count is reported once.
  std::vector<std::string> reports(Clock::time_point now);

  // The report lines of every count not yet reported, whether its second is over or not: for
  // the end of what the limit watched.
  std::vector<std::string> final_reports();

 private:
  struct Kind {
    std::string name;
    Clock::time_point second_ends{};
    std::size_t written = 0;
    std::uint64_t left_out = 0;
  };
  std::vector<std::string> take_reports(std::optional<Clock::time_point> now);

  const std::string tag_;
  const std::size_t per_second_;
  std::mutex lock_;
  std::vector<Kind> kinds_;
};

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

// Chooses the log's path from RC_LOG_FILE or the default folder, creating folders (the
// default ones private) and rotating an oversized default log; none when no path can be chosen.
std::optional<std::filesystem::path> choose_log_path();

// An open log file; writes whole lines under a lock. The file is created private (0600), and
// one of ours that is wider is narrowed. With a rotation target, a line that would take the
// file past kLogRotateBytes first moves the file there (replacing what was there) and starts a
// new one.
class LogFile {
 public:
  // Opens for appending, or stays closed.
  explicit LogFile(const std::filesystem::path& path, std::optional<std::filesystem::path> rotate_to = std::nullopt);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool is_open() const;
  void write_line(std::string_view text);

 private:
  void rotate_before(std::size_t line_bytes);

  const std::filesystem::path path_;
  const std::optional<std::filesystem::path> rotate_to_;
  mutable std::mutex lock_;
  int fd_ = -1;
};

}  // namespace kelvora
