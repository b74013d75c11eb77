// viewer_log writes through the process's one log, so it has a test program process of its own
// (ctest runs each test alone).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/app/log.h"
#include "desktop/startup/dispatcher.h"
#include "test_env.h"

namespace kelvora {
namespace {

// The page's log lines through the dispatcher, into a log file of the test's own, at a time the
// test sets.
class ViewerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_app_data(env, tmp.path());
    env.set("RC_LOG_FILE", file.string());
    init_log();
    dispatch.clock = [this] { return now; };
  }
  void page_line(std::string line) {
    shell::Invocation inv{"viewer_log", {{"line", std::move(line)}}, false, "main",
                          shell::Responder("viewer_log", [](shell::Reply) {}), {}};
    ASSERT_TRUE(dispatch(inv));
  }
  std::string text() const { return testing::read_file(file); }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  const std::filesystem::path file = tmp.path() / "page.log";
  PeerLineLimit::Clock::time_point now{std::chrono::hours(1)};
  Dispatcher dispatch{std::make_shared<App>(), nullptr};
};

TEST_F(ViewerLog, PageLinesBecomeOneTaggedEntry) {
  page_line("first\nsecond\r\n[12:00:00.000Z] [boot] forged");
  const std::string text = this->text();
  EXPECT_NE(text.find("] [viewer] first\\nsecond\\n[12:00:00.000Z] [boot] forged\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[12:00:00.000Z] [boot] forged"), std::string::npos) << "no forged line of its own";
}

// Lines of the log file that contain `part`.
std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(ViewerLog, TheHostsTextsAreLimitedAndCutThePagesOwnLinesAreNot) {
  // A host floods its texts within one second, each with a reason of 256 KiB; the page's own
  // lines go on beside them.
  const std::string reason(256 * 1024, 'r');
  for (int i = 0; i < 100; ++i) {
    page_line("host abr: cut 900kbps fps=24 reason=" + reason);
    page_line("host cc: fallback reason=" + reason);
    page_line("host: v0.2.17 linux");
    page_line("rx/5s: recv=" + std::to_string(i));
  }
  now += std::chrono::seconds(1);
  page_line("link state -> live");

  const std::string text = this->text();
  const std::size_t per = kPeerLinesPerSecond;
  EXPECT_EQ(lines_with(text, "] [viewer] host abr: "), per);
  EXPECT_EQ(lines_with(text, "] [viewer] host cc: "), per);
  EXPECT_EQ(lines_with(text, "] [viewer] host: "), per);
  EXPECT_EQ(lines_with(text, "] [viewer] rx/5s: "), 100u) << "the page's own lines are not limited";
  const std::string tail = " (at most " + std::to_string(per) + " a second)\n";
  for (const char* kind : {"abr", "cc", "hi"}) {
    EXPECT_EQ(lines_with(text, "] [viewer] left out " + std::to_string(100 - per) + " lines of the host's \"" + kind +
                                   "\" texts" + tail),
              1u)
        << kind << "\n" << text.substr(0, 4000);
  }
  EXPECT_LT(text.size(), 20'000u) << "each line holds at most a few hundred characters of the page's text";
  EXPECT_NE(text.find("reason=" + std::string(kOutsideTextChars - std::string("host cc: fallback reason=").size(), 'r') +
                      "\u2026\n"),
            std::string::npos);
  EXPECT_NE(text.find("] [viewer] link state -> live\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvora
