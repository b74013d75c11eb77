// init_log sets process-wide slots once, so everything that needs the real log runs in this
// one test (ctest runs each test in a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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

  {
    runtime::Runtime rt(2);
    runtime::spawn(rt.executor(), []() -> runtime::Task<void> {
      throw std::runtime_error("task went wrong");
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
  const auto message = text.find("\ntask went wrong", panic);
  EXPECT_NE(message, std::string::npos) << "the message stands on the line after the location:\n" << text;
}

}  // namespace
}  // namespace kelvora
