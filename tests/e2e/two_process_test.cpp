// Two instances of the program on one machine, meeting through the rendezvous test server on
// loopback: one shares its synthetic "text" screen under a code (--autohost CODE --synth text),
// the other joins that code (--autoview CODE). The test acts as the viewer's page through the
// web engine's debugging port: it pulls frames as the page does and listens to the page events.
// The host is then killed and started again under the same code; the viewer must notice the lost
// link and find the host again by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include <rendezvous_fixture/rendezvous_process.h>

#include "devtools.h"
#include "program.h"
#include "text_pattern_match.h"
#include "two_instances.h"

namespace kelvora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pictures went through VP8 and JPEG, at whatever rate the link and the load allow: from
// about 19 dB at a low rate to 27 dB. A picture without the pattern's glyph detail (a flat one,
// or the right rows blurred) stays near 13 dB, so the floor says the host's picture came across.
constexpr double kPsnrFloorDb = 16.0;
const std::string kCode = "E2E7Q2";


bool has_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::function<bool(const std::string&)> has(std::string text) {
  return [text = std::move(text)](const std::string& out) { return out.find(text) != std::string::npos; };
}

const char* const kPageState = "({ events: window.__e2e.events, frames: window.__e2e.frames, errors: window.__e2e.errors })";

class TwoInstances : public ::testing::Test {
 protected:
  nlohmann::json state() {
    auto v = page->evaluate(kPageState);
    EXPECT_TRUE(v.ok) << v.error;
    return v.ok ? v.value : nlohmann::json::object();
  }

  int frames() { return state().value("frames", 0); }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : state().value("events", nlohmann::json::array())) out.push_back(e.get<std::string>());
    return out;
  }

  // Polls `pred` on the page's state; false after the limit.
  template <class F>
  bool page_eventually(F pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return pred();
  }

  // The best match of the newest frames against the host's picture, taking up to `samples`
  // frames until one reaches the floor: the first seconds of a session are still at a low rate.
  double best_psnr(int samples) {
    double best = 0;
    std::string last_why;
    for (int i = 0; i < samples * 20 && samples > 0 && best < kPsnrFloorDb; ++i) {
      auto v = page->evaluate(kTakeLatest);
      if (!v.ok) {
        ADD_FAILURE() << "take the newest frame: " << v.error;
        break;
      }
      const std::string b64 = v.value.is_string() ? v.value.get<std::string>() : "";
      if (b64.empty()) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      --samples;
      auto jpeg = base64_decode(b64);
      if (!jpeg) {
        ADD_FAILURE() << "the frame did not come back as base64";
        break;
      }
      std::string why;
      auto m = match_text_pattern(*jpeg, why);
      if (!m) {
        last_why = why;
        continue;
      }
      std::cout << "[e2e] frame of " << jpeg->size() << " bytes: " << m->psnr_db << " dB (scroll " << m->scroll
                << ", band " << m->band << ")\n";
      best = std::max(best, m->psnr_db);
    }
    if (best == 0 && !last_why.empty()) ADD_FAILURE() << last_why;
    return best;
  }

  std::unique_ptr<DevToolsPage> page;
};

TEST_F(TwoInstances, TheViewerShowsTheHostsPictureAndFindsTheHostAgainAfterItWasKilled) {
  if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
  ScratchDir tmp;
  rendezvous_fixture::RendezvousProcess server;
  const std::string url = server.url();
  const std::vector<std::string> host_args = {"--autohost", kCode, "--synth", "text"};

  auto host = std::make_unique<Program>(host_args, instance_env(tmp.path / "host", url), tmp.path / "host-1.txt");
  ASSERT_TRUE(host->wait_for_output(has("[harness] autohost: sharing under code " + kCode + "\n"), 120s))
      << host->output();
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":"E2E7Q2"})", 60s));

  const std::uint16_t debug_port = free_loopback_port();
  auto viewer_env = instance_env(tmp.path / "viewer", url);
  viewer_env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(debug_port);
  Program viewer({"--autoview", kCode}, viewer_env, tmp.path / "viewer.txt");
  ASSERT_TRUE(viewer.wait_for_output(has("[harness] autoview: connected\n"), 180s)) << viewer.output();
  EXPECT_TRUE(has("[harness] autoview: connecting to code " + kCode + " (attempt 1)\n")(viewer.output()));
  ASSERT_TRUE(host->wait_for_output(has("[harness] autohost: viewer connected\n"), 60s)) << host->output();

  // Act as the viewer's page.
  std::string why;
  page = DevToolsPage::open(debug_port, 120s, why);
  ASSERT_TRUE(page) << why;
  bool ready = false;
  for (int i = 0; i < 240 && !ready; ++i) {
    auto v = page->evaluate(kActAsPage);
    ready = v.ok && v.value == "ready";
    if (!ready) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(ready) << "the page's bridge never came up";

  // The frame slot holds JPEGs of the host's picture.
  ASSERT_TRUE(page_eventually([&] { return frames() >= 5; }, 90s)) << viewer.output();
  const double first_psnr = best_psnr(30);
  EXPECT_GE(first_psnr, kPsnrFloorDb);

  // The host dies without a word: the viewer notices and starts redialling.
  host->kill();
  ASSERT_TRUE(viewer.wait_for_output(has("[reconnect] session died - auto-reconnect engaged\n"), 90s))
      << viewer.output();
  ASSERT_TRUE(page_eventually([&] { return !events().empty(); }, 30s));
  EXPECT_EQ(events(), std::vector<std::string>{"link-lost"});

  // The host comes back under the same code and is found again.
  host = std::make_unique<Program>(host_args, instance_env(tmp.path / "host", url), tmp.path / "host-2.txt");
  ASSERT_TRUE(viewer.wait_for_output(has("[reconnect] restored on attempt "), 150s)) << viewer.output();
  ASSERT_TRUE(page_eventually([&] { return events().size() >= 2; }, 30s));
  EXPECT_EQ(events(), (std::vector<std::string>{"link-lost", "link-restored"}));
  EXPECT_TRUE(host->wait_for_output(has("[harness] autohost: viewer connected\n"), 60s)) << host->output();

  // Pictures flow again from the new host.
  const int before = frames();
  ASSERT_TRUE(page_eventually([&] { return frames() >= before + 5; }, 90s)) << viewer.output();
  EXPECT_GE(best_psnr(30), kPsnrFloorDb);
  EXPECT_EQ(state().value("errors", -1), 0);
}

}  // namespace
}  // namespace kelvora::e2e
