// The page of dist/ in the real shell: at boot it asks engine_status through the bridge.
// KELVORA_SHOT=<file.png> also takes a screenshot of the screen once the reply is shown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/shell/shell.h"

namespace kelvora::shell {
namespace {

TEST(PlaceholderPage, AsksEngineStatusThroughTheBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
  setenv("KELVORA_TRACE_BRIDGE", "1", 1);
  std::mutex mutex;
  std::vector<std::string> invoked;
  std::thread finisher;

  Builder builder;
  builder.setup([&](AppHandle app) {
    // Bounded: the run ends even when the page never asks.
    finisher = std::thread([app] {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      app.exit(2);
    });
    finisher.detach();
  });
  builder.invoke_handler([&](Invocation& inv) {
    {
      std::lock_guard lock(mutex);
      invoked.push_back(inv.command + " " + inv.args.dump() + " " + inv.window_label);
    }
    if (inv.command != "engine_status") return false;
    inv.responder.json(
        R"({"product":"Kelvora","version":"0.2.17","platform":"linux","can_host":true,)"
        R"("signal_url":"wss://rendezvous.invalid/ws","log_path":"","build":"unknown","session_active":false})");
    std::thread([app = inv.app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (const char* shot = std::getenv("KELVORA_SHOT"))
        (void)std::system(("import -window root '" + std::string(shot) + "'").c_str());
      app.exit(0);
    }).detach();
    return true;
  });

  ::testing::internal::CaptureStderr();
  int code = builder.build(create_app_context(embedded_assets()))->run();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  // engine_status comes first; the page's poll of the restored sign-in may follow it.
  ASSERT_FALSE(invoked.empty());
  EXPECT_EQ(invoked[0], "engine_status {} main");
  for (std::size_t i = 1; i < invoked.size(); ++i) EXPECT_EQ(invoked[i], "auth_status {} main");
  EXPECT_NE(err.find("[shell] invoke engine_status\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvora::shell
