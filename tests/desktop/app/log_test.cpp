/*
 * Checks the log from the text of one line up to the files on disk. Lines get a UTC time stamp,
 * outside text is escaped and shortened, and lines that a peer can cause are limited per second.
 * For the files, choose_log_path picks and prepares the path, and LogFile then appends to it. Size
 * is looked at in both places: when the path is chosen and before each write. The file tests share
 * a fixture that points the app data at a temporary folder.
 */
#include "desktop/app/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <runtime/text.h>

#include "test_env.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Builds a time from Unix milliseconds, so the expected stamps do not depend on the clock.
system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// Only the time of day is kept, so 86'400'000 ms, one full day, is midnight again. In the long
// case the base falls on 12:00:00.123, and five hours and 61 seconds more give 17:01:01.123. Times
// before 1970 are shown as midnight. A line break inside the text is left alone, so escaping has
// to happen before this step.
TEST(LogLineFormat, StampsTheUtcTimeOfDay) {
  struct Case {
    std::int64_t unix_ms;
    const char* text;
    const char* expected;
  } cases[] = {
      {0, "[boot] x", "[00:00:00.000Z] [boot] x\n"},
      {86'399'999, "a", "[23:59:59.999Z] a\n"},
      {86'400'000, "a", "[00:00:00.000Z] a\n"},
      {1'765'800'000'123 + 3'600'000LL * 5 + 61'000, "t", "[17:01:01.123Z] t\n"},
      {-5'000, "before 1970", "[00:00:00.000Z] before 1970\n"},
      {45'296'007, "two\nlines", "[12:34:56.007Z] two\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(at_ms(c.unix_ms), c.text), c.expected) << c.unix_ms;
}

// "\r\n" counts as one line break and a lone "\r" as another. Backslashes already in the text are
// not doubled, so a logged "\n" may stand for a real break or for those two characters. Bytes that
// are not valid UTF-8 pass through unchanged. The s suffix on the nul case keeps the text from
// ending at the embedded zero.
TEST(LogText, ControlCharactersCannotStartALineOfTheirOwn) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"error: x\n[12:00:00.000Z] [boot] forged", "error: x\\n[12:00:00.000Z] [boot] forged"},
      {"a\r\nb\rc", "a\\nb\\nc"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"next line \xc2\x85 and \xe2\x80\xa8 and \xe2\x80\xa9", "next line \\u0085 and \\u2028 and \\u2029"},
      {"plain — é ü \u2026 \\n kept", "plain — é ü \u2026 \\n kept"},
      {"not utf-8 \xff\xc2 \xe2\x80", "not utf-8 \xff\xc2 \xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.text), c.logged) << c.text;
}

TEST(LogText, OutsideTextIsCutToAFewHundredCharacters) {
  const std::string ascii(kOutsideTextChars, 'a');
  EXPECT_EQ(outside_text(ascii), ascii);
  // Two characters too many are replaced by a single ellipsis, added after the full limit; text of
  // exactly the limit is left as it is.
  EXPECT_EQ(outside_text(ascii + "bc"), ascii + "\u2026");
  EXPECT_EQ(outside_text(""), "");
  // Characters are counted, not bytes, and a cut never splits one.
  std::string wide;
  for (std::size_t i = 0; i < kOutsideTextChars + 50; ++i) wide += "\u00e9";
  const std::string cut = outside_text(wide);
  EXPECT_TRUE(runtime::is_valid_utf8(cut));
  EXPECT_EQ(cut, wide.substr(0, 2 * kOutsideTextChars) + "\u2026");
  // The three extra bytes are the UTF-8 form of the ellipsis.
  EXPECT_EQ(outside_text(std::string(256 * 1024, 'x')).size(), kOutsideTextChars + 3);
}

TEST(PeerLineLimit, AFewLinesPerKindASecondAndACountOfTheRest) {
  // The caller passes in every time, so the test can step through whole seconds without sleeping.
  const PeerLineLimit::Clock::time_point t0{std::chrono::hours(1)};
  PeerLineLimit limit("[host]", 3);
  const std::string kf = "the viewer's keyframe requests";
  const std::string res = "the viewer's capture-height requests";
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) got.push_back(limit.admit(kf, t0 + milliseconds(i)));
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(limit.admit(res, t0 + milliseconds(10))) << "each kind has its own count";
  EXPECT_TRUE(limit.reports(t0 + milliseconds(999)).empty()) << "reported once its second is over";
  // This is the third line left out in the second that began at t0, after the two refused in the
  // loop, which is why the report below says 3. The other kind left nothing out and gets no
  // report.
  EXPECT_FALSE(limit.admit(kf, t0 + milliseconds(999)));

  const auto over = limit.reports(t0 + seconds(1));
  EXPECT_EQ(over, std::vector<std::string>{
                      "[host] left out 3 lines of the viewer's keyframe requests (at most 3 a second)"});
  EXPECT_TRUE(limit.reports(t0 + seconds(5)).empty()) << "each count is reported once";

  // A new second starts at its first line; what is left out in it waits for its end, or for
  // the final report.
  for (int i = 0; i < 4; ++i) limit.admit(kf, t0 + seconds(5) + milliseconds(i));
  EXPECT_TRUE(limit.reports(t0 + seconds(5) + milliseconds(500)).empty());
  EXPECT_EQ(limit.final_reports(), std::vector<std::string>{
                                       "[host] left out 1 lines of the viewer's keyframe requests (at most 3 a second)"});
  EXPECT_TRUE(limit.final_reports().empty());
}

class LogPath : public ::testing::Test {
 protected:
  // Points the default log folder into the temporary directory, so no test touches the user's real
  // log.
  void SetUp() override { testing::use_app_data(env, tmp.path()); }
  fs::path logs() const { return tmp.path() / "Kelvora" / "logs"; }
  ScopedEnv env;
  TempDir tmp;
};

// The limit itself is still allowed: 2'000'000 bytes stay and one more byte moves the file.
TEST_F(LogPath, DefaultLogRotatesOnlyAboveTheLimit) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{2'000'000, false}, {2'000'001, true}};
  for (const auto& c : cases) {
    fs::remove_all(logs());
    write_file(logs() / "kelvora.log.old", "older rotation");
    write_file(logs() / "kelvora.log", std::string(c.size, 'x'));
    const auto path = choose_log_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, logs() / "kelvora.log");
    if (c.rotated) {
      // Choosing the path only moves the full log aside; a new file does not exist until something
      // opens it.
      EXPECT_FALSE(fs::exists(logs() / "kelvora.log"));
      EXPECT_EQ(fs::file_size(logs() / "kelvora.log.old"), c.size) << "the older rotation is replaced";
    } else {
      EXPECT_EQ(fs::file_size(logs() / "kelvora.log"), c.size);
      EXPECT_EQ(read_file(logs() / "kelvora.log.old"), "older rotation");
    }
  }
}

// A file named by RC_LOG_FILE belongs to the user, so it is kept even at 3'000'000 bytes, well
// above the size at which the default log would move.
TEST_F(LogPath, ChosenFileIsNeverRotatedAndItsFoldersAreCreated) {
  const fs::path big = tmp.path() / "mine.log";
  write_file(big, std::string(3'000'000, 'x'));
  env.set("RC_LOG_FILE", big.string());
  EXPECT_EQ(choose_log_path(), big);
  EXPECT_EQ(fs::file_size(big), 3'000'000u);

  const fs::path nested = tmp.path() / "a" / "b" / "c.log";
  env.set("RC_LOG_FILE", nested.string());
  EXPECT_EQ(choose_log_path(), nested);
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
}

TEST_F(LogPath, NoPathWhenTheFolderCannotBeMadeOrNothingIsKnown) {
  // Folders cannot be created under /proc, even by root, so this fails whoever runs the test.
  env.set("RC_LOG_FILE", "/proc/self/no/such/folder/x.log");
  EXPECT_FALSE(choose_log_path());
  // With every variable that could lead to a data folder removed, there is no default path either,
  // and looking for a marker file answers false.
  env.unset("RC_LOG_FILE").unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_FALSE(choose_log_path());
  EXPECT_FALSE(logs_dir_has("diag.on"));
}

TEST_F(LogPath, LogFileAppendsWholeLinesAndStaysClosedOnAFolder) {
  const fs::path file = tmp.path() / "x.log";
  write_file(file, "earlier\n");
  {
    LogFile log(file);
    ASSERT_TRUE(log.is_open());
    log.write_line("one\n");
    log.write_line("two\n");
  }
  // The block above closed the log first, so the file is read in its final state; the earlier
  // content shows that opening appends and does not truncate.
  EXPECT_EQ(read_file(file), "earlier\none\ntwo\n");
  LogFile on_folder(tmp.path());
  EXPECT_FALSE(on_folder.is_open());
  on_folder.write_line("dropped\n");  // no effect, no error
}

// The check happens before a write and counts the coming line. With 20 bytes to add, a log of
// limit - 20 ends exactly at the limit and stays, while limit - 19 would end one byte over, so it
// is moved first and the line opens a new file. A line is therefore never split between two files.
TEST_F(LogPath, TheDefaultLogMovesAsideBeforeItPassesTheLimit) {
  const fs::path log = logs() / "kelvora.log";
  const fs::path old = logs() / "kelvora.log.old";
  // It has no line break, and write_line adds none, so the file sizes below can be worked out
  // exactly.
  const std::string line(20, 'y');
  struct Case {
    std::uintmax_t before;
    bool rotated;
  } cases[] = {{kLogRotateBytes - 20, false}, {kLogRotateBytes - 19, true}, {kLogRotateBytes, true}};
  for (const auto& c : cases) {
    fs::remove_all(logs());
    write_file(old, "older rotation");
    write_file(log, std::string(c.before, 'x'));
    LogFile file(log, old);
    file.write_line(line);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.before) << "the older rotation is replaced";
      EXPECT_EQ(read_file(log), line);
    } else {
      EXPECT_EQ(read_file(old), "older rotation");
      EXPECT_EQ(fs::file_size(log), kLogRotateBytes) << "a log of exactly the limit stays";
      // The log is now exactly full, so even one byte moves it.
      file.write_line("z");
      EXPECT_EQ(read_file(log), "z") << "the next line moves it";
      EXPECT_EQ(fs::file_size(old), kLogRotateBytes);
    }
  }
  // A log that RC_LOG_FILE chose has no rotation target and only grows.
  const fs::path chosen = tmp.path() / "mine.log";
  write_file(chosen, std::string(kLogRotateBytes, 'x'));
  LogFile mine(chosen);
  mine.write_line(line);
  EXPECT_EQ(fs::file_size(chosen), kLogRotateBytes + line.size());
}

// The file was opened before the other instance renamed it, so the open handle still leads to the
// moved log. The write must notice that the path now names a different file and go on there.
// Rotating by the old size would rename the small new log over the full one and lose its lines.
TEST_F(LogPath, ALogAnotherInstanceMovedIsNotMovedAgain) {
  const fs::path log = logs() / "kelvora.log";
  const fs::path old = logs() / "kelvora.log.old";
  // The five bytes of "mine\n" would bring this to one byte over the limit, so the write does
  // reach the rotation decision.
  write_file(log, std::string(kLogRotateBytes - 4, 'x'));  // "mine\n" takes it past the limit
  LogFile file(log, old);
  // The other instance moves the full log aside and starts a new one.
  fs::rename(log, old);
  write_file(log, "other\n");
  file.write_line("mine\n");
  EXPECT_EQ(read_file(log), "other\nmine\n") << "the other's new log goes on";
  EXPECT_EQ(fs::file_size(old), kLogRotateBytes - 4) << "the moved log is kept, not replaced";
}

TEST_F(LogPath, FoldersAndLogAreOnlyTheUsers) {
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps only the permission bits, since st_mode also holds the file type.
    return st.st_mode & 0777;
  };
  const fs::path log = logs() / "kelvora.log";
  // The parent is deliberately readable by others, so the last check can tell whether permissions
  // were tightened too far up.
  fs::permissions(tmp.path(), fs::perms(0755));
  struct Case {
    bool older_version;  // folders and log already there, made readable by everyone
  } cases[] = {{false}, {true}};
  // The first case checks what newly made folders and files get. The second starts with loose
  // modes on existing ones, which must be tightened, the rotated log included, and not merely
  // accepted.
  for (const auto& c : cases) {
    fs::remove_all(tmp.path() / "Kelvora");
    if (c.older_version) {
      write_file(log, "older\n");
      write_file(logs() / "kelvora.log.old", "oldest\n");
      fs::permissions(tmp.path() / "Kelvora", fs::perms(0755));
      fs::permissions(logs(), fs::perms(0775));
      fs::permissions(log, fs::perms(0644));
      fs::permissions(logs() / "kelvora.log.old", fs::perms(0666));
    }
    ASSERT_EQ(choose_log_path(), log);
    LogFile file(log, logs() / "kelvora.log.old");
    file.write_line("x\n");
    EXPECT_EQ(mode(tmp.path() / "Kelvora"), 0700u) << c.older_version;
    EXPECT_EQ(mode(logs()), 0700u) << c.older_version;
    EXPECT_EQ(mode(log), 0600u) << c.older_version;
    if (c.older_version) {
      EXPECT_EQ(mode(logs() / "kelvora.log.old"), 0600u);
    }
  }
  EXPECT_EQ(mode(tmp.path()), 0755u) << "folders above the program's own are left as they are";

  // The new log that a rotation starts is private too.
  fs::permissions(log, fs::perms(0600));
  write_file(log, std::string(kLogRotateBytes, 'x'));
  LogFile file(log, logs() / "kelvora.log.old");
  // The log is exactly at the limit, so this line forces a rotation and the mode read below is
  // that of a newly created file.
  file.write_line("y\n");
  EXPECT_EQ(read_file(log), "y\n");
  EXPECT_EQ(mode(log), 0600u);
}

// RC_DIAG counts only if it is exactly "1" once surrounding blanks are removed, so "01" and "yes"
// do not. Any other value does not veto the marker: "true" together with the file still turns
// diagnostics on.
TEST_F(LogPath, DiagnosticsSwitch) {
  struct Case {
    const char* rc_diag;  // nullptr: unset
    const char* marker;   // "file", "dir" or nullptr
    bool expected;
  } cases[] = {
      {"1", nullptr, true},   {" 1 ", nullptr, true}, {"1\t", nullptr, true}, {"01", nullptr, false},
      {"yes", nullptr, false}, {"true", "file", true}, {nullptr, "dir", true}, {nullptr, nullptr, false},
      {"\xff", nullptr, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs());
    fs::create_directories(logs());
    if (c.rc_diag) env.set("RC_DIAG", c.rc_diag);
    else env.unset("RC_DIAG");
    if (c.marker && std::string(c.marker) == "file") write_file(logs() / "diag.on", "");
    // A folder of that name counts as well, because only the existence of the marker matters, not
    // its type or content.
    if (c.marker && std::string(c.marker) == "dir") fs::create_directory(logs() / "diag.on");
    EXPECT_EQ(compute_diag_enabled(), c.expected) << (c.rc_diag ? c.rc_diag : "(unset)");
  }
  // The marker is looked for in the default folder even when the log goes elsewhere.
  write_file(logs() / "diag.on", "");
  env.unset("RC_DIAG").set("RC_LOG_FILE", (tmp.path() / "elsewhere.log").string());
  EXPECT_TRUE(compute_diag_enabled());
}

}  // namespace
}  // namespace kelvora
