// init_log sets process-wide slots once, so everything that needs the real log runs in this
// one test (ctest runs each test in a process of its own).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <runtime/runtime.h>
#include <runtime/spawn.h>

#include "desktop/app/log.h"
#include "test_env.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

TEST(LogInit, LaunchLineLinesAndPanicsReachTheDefaultLog) {
  testing::ScopedEnv env;
  testing::TempDir tmp;
  testing::use_app_data(env, tmp.path());
  const fs::path file = tmp.path() / "Kelvora" / "logs" / "kelvora.log";

  log_line("before init");  // no slot yet: nothing happens
  EXPECT_EQ(log_path(), "");

  init_log();
  init_log();  // a second call keeps the first file
  EXPECT_EQ(log_path(), file.string());
  log_line("[boot] hello");
  // Outside text cannot start a line of its own, in the file or on standard error.
  log_line("[auth] session renew failed: no\n[12:00:00.000Z] [boot] forged");
  ::testing::internal::CaptureStderr();
  log_and_print("[presence] channel error: a\r\n[12:00:00.000Z] [host] forged\x1b[2J");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[presence] channel error: a\\n[12:00:00.000Z] [host] forged\\x1b[2J\n");

  {
    runtime::Runtime rt(2);
    runtime::spawn(rt.executor(), []() -> runtime::Task<void> {
      throw std::runtime_error("task went wrong\n[12:00:00.000Z] [boot] forged");
      co_return;
    }());
    // The runtime keeps serving other tasks after one failed.
    auto ok = runtime::block_on(rt, []() -> runtime::Task<int> { co_return 7; }());
    EXPECT_EQ(ok, 7);
    for (int i = 0; i < 500 && testing::read_file(file).find("PANIC") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string text = testing::read_file(file);
  EXPECT_NE(text.find("] --- launch: Kelvora v0.2.17 (linux) unix="), std::string::npos) << text;
  EXPECT_NE(text.find(" log=" + file.string() + " ---\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] [boot] hello\n"), std::string::npos);
  EXPECT_EQ(text.find("before init"), std::string::npos);
  const auto panic = text.find("] PANIC: ");
  ASSERT_NE(panic, std::string::npos) << text;
  const auto message = text.find("\ntask went wrong\\n[12:00:00.000Z] [boot] forged\n", panic);
  EXPECT_NE(message, std::string::npos) << "the message stands on the line after the location:\n" << text;
  EXPECT_NE(text.find("] [auth] session renew failed: no\\n[12:00:00.000Z] [boot] forged\n"), std::string::npos);
  EXPECT_EQ(text.find("\n[12:00:00.000Z]"), std::string::npos) << "no forged line:\n" << text;

  // Only the user may read the log and its folders.
  const std::vector<std::pair<fs::path, unsigned>> modes = {
      {file, 0600u}, {file.parent_path(), 0700u}, {file.parent_path().parent_path(), 0700u}};
  for (const auto& [path, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

}  // namespace
}  // namespace kelvora
