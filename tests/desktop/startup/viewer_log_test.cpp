// viewer_log writes through the process's one log, so it has a test program process of its own
// (ctest runs each test alone).
#include <gtest/gtest.h>

#include "desktop/app/log.h"
#include "desktop/startup/dispatcher.h"
#include "test_env.h"

namespace kelvora {
namespace {

TEST(ViewerLog, PageLinesBecomeOneTaggedEntry) {
  testing::ScopedEnv env;
  testing::TempDir tmp;
  testing::use_app_data(env, tmp.path());
  const auto file = tmp.path() / "page.log";
  env.set("RC_LOG_FILE", file.string());
  init_log();

  Dispatcher dispatch{std::make_shared<App>(), nullptr};
  shell::Invocation inv{"viewer_log", {{"line", "first\nsecond\r\n[12:00:00.000Z] [boot] forged"}}, false, "main",
                        shell::Responder("viewer_log", [](shell::Reply) {}), {}};
  ASSERT_TRUE(dispatch(inv));

  const std::string text = testing::read_file(file);
  EXPECT_NE(text.find("] [viewer] first\\nsecond\\n[12:00:00.000Z] [boot] forged\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[12:00:00.000Z] [boot] forged"), std::string::npos) << "no forged line of its own";
}

}  // namespace
}  // namespace kelvora
