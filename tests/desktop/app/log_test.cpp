#include "desktop/app/log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_env.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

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

class LogPath : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_app_data(env, tmp.path()); }
  fs::path logs() const { return tmp.path() / "Kelvora" / "logs"; }
  ScopedEnv env;
  TempDir tmp;
};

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
      EXPECT_FALSE(fs::exists(logs() / "kelvora.log"));
      EXPECT_EQ(fs::file_size(logs() / "kelvora.log.old"), c.size) << "the older rotation is replaced";
    } else {
      EXPECT_EQ(fs::file_size(logs() / "kelvora.log"), c.size);
      EXPECT_EQ(read_file(logs() / "kelvora.log.old"), "older rotation");
    }
  }
}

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
  env.set("RC_LOG_FILE", "/proc/self/no/such/folder/x.log");
  EXPECT_FALSE(choose_log_path());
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
  EXPECT_EQ(read_file(file), "earlier\none\ntwo\n");
  LogFile on_folder(tmp.path());
  EXPECT_FALSE(on_folder.is_open());
  on_folder.write_line("dropped\n");  // no effect, no error
}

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
