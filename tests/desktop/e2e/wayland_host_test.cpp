// The host end to end in a Wayland session (tests/fixtures/wayland): the program's own host
// commands, as the dispatcher runs them, share the screen by code through the rendezvous test
// server with real capture through the portal; the portal's dialog is answered by the test's
// stand-in. Headless Chromium as the viewer must see the Wayland-native test window's colours,
// and its control messages on "rc" must reach that window; so must our own viewer's (a second
// App in this process, its pictures taken from its frame slot). A refused dialog gives the
// page's text and shares nothing. Run by ctest's Wayland.HostWithChromiumAndOurViewer; skipped elsewhere.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rendezvous_fixture/rendezvous_process.h>

#include "connect/connect_test_support.h"
#include "desktop/connect/active_session.h"
#include "desktop/startup/dispatcher.h"
#include "desktop/viewer/viewer_connect.h"
#include "e2e/host_page_rig.h"
#include "peer_connection_http.h"
#include "peer_connection_process.h"
#include "platform/wayland_desktop.h"
#include "test_env.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using rendezvous_fixture::RendezvousProcess;
using shell::Reply;
using Clock = std::chrono::steady_clock;

// Colours within what VP8 at a screen's rate leaves of flat areas.
bool near(int pr, int pg, int pb, int r, int g, int b) {
  return std::abs(pr - r) <= 40 && std::abs(pg - g) <= 40 && std::abs(pb - b) <= 40;
}
bool near(const std::string& hex, int r, int g, int b) {
  unsigned pr = 0, pg = 0, pb = 0;
  if (std::sscanf(hex.c_str(), "%2x%2x%2x", &pr, &pg, &pb) != 3) return false;
  return near(static_cast<int>(pr), static_cast<int>(pg), static_cast<int>(pb), r, g, b);
}

// A JPEG from the viewer's frame slot, decoded to RGB.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  bool near_at(double fx, double fy, int r, int g, int b) const {
    const std::size_t i = (static_cast<std::size_t>(fy * height) * width + static_cast<std::size_t>(fx * width)) * 3;
    return near(rgb[i], rgb[i + 1], rgb[i + 2], r, g, b);
  }
};
std::optional<Picture> decode(const std::vector<std::uint8_t>& jpeg) {
  tjhandle d = tjInitDecompress();
  Picture p;
  int subsamp = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &p.width, &p.height, &subsamp, &colorspace) == 0;
  if (ok) {
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    ok = tjDecompress2(d, jpeg.data(), jpeg.size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(d);
  return ok ? std::optional<Picture>(std::move(p)) : std::nullopt;
}
// The window's four quarters and its black middle.
bool shows_the_window(const Picture& p) {
  return p.near_at(0.25, 0.25, 255, 0, 0) && p.near_at(0.75, 0.25, 0, 255, 0) && p.near_at(0.25, 0.75, 0, 0, 255) &&
         p.near_at(0.75, 0.75, 255, 255, 255) && p.near_at(0.5, 0.5, 0, 0, 0);
}

class WaylandHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::wayland_desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
    env_.unset("RC_SYNTH_CAPTURE").unset("RC_FPS").unset("RC_CC").unset("RC_IDLE_REFINE").unset("RC_FORCE_RELAY");
    env_.set("LOCALAPPDATA", dir_.path().string());
    env_.set("RC_SIGNAL_URL", server_.url());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    runtime::block_on(rt_, net_stop(viewer_));
    runtime::block_on(rt_, net_stop(app_));
    viewer_page_.stop();
  }

  void start_chromium() { viewer_page_.start(dir_.path()); }
  std::future<Reply> invoke(const std::string& name, nlohmann::json args) {
    return testing::invoke_command(dispatch_, name, std::move(args));
  }
  static std::string text_of(std::future<Reply>& reply, std::chrono::seconds limit = 180s) {
    return testing::reply_text(reply, limit);
  }
  std::optional<std::string> wait_page(const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds limit = 90s) {
    return viewer_page_.wait_line(accept, limit);
  }
  std::string page_log() const { return viewer_page_.log(); }
  void send(const nlohmann::json& message) { viewer_page_.page().put("send", message.dump()); }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  RendezvousProcess server_;
  runtime::Runtime rt_{4};
  std::shared_ptr<App> app_ = std::make_shared<App>();
  Dispatcher dispatch_{app_, nullptr, rt_.executor()};
  std::shared_ptr<App> viewer_ = std::make_shared<App>();
  Dispatcher viewer_dispatch_{viewer_, nullptr, rt_.executor()};
  testing::ChromiumViewer viewer_page_;
};

TEST_F(WaylandHost, SharedByCodeChromiumSeesTheWaylandWindowAndControlsIt) {
  testing::WaylandTestWindow window(dir_.path());
  ASSERT_TRUE(window.wait_ready()) << window.log();
  const std::string code = "WL39KV";
  testing::DialogAnswer person("allow", dir_.path());
  auto reply = invoke("host_start_signal", {{"code", code}});
  // The dialog comes with Share, before the host meets anyone.
  ASSERT_TRUE(person.answered()) << person.output();
  std::fputs(person.output().c_str(), stdout);  // what the dialog's answerer saw and did
  ASSERT_TRUE(server_.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"WL39KV"})", 60s));
  start_chromium();
  viewer_page_.page().put("task", nlohmann::json{{"signal", server_.url()}, {"code", code}}.dump());
  ASSERT_EQ(text_of(reply), "null") << page_log();
  ASSERT_TRUE(wait_page([](const std::string& l) { return l == "open rc"; })) << page_log();

  // The picture is the Wayland window's, at the monitor's size.
  ASSERT_TRUE(wait_page([](const std::string& l) { return l.starts_with("video ") && l.ends_with(" 1280x720") && l != "video 0 1280x720"; }, 120s))
      << page_log();
  auto colours = wait_page([](const std::string& l) {
    char tl[7], tr[7], bl[7], br[7], c[7];
    if (std::sscanf(l.c_str(), "pixels %6s %6s %6s %6s %6s", tl, tr, bl, br, c) != 5) return false;
    return near(tl, 255, 0, 0) && near(tr, 0, 255, 0) && near(bl, 0, 0, 255) && near(br, 255, 255, 255) &&
           near(c, 0, 0, 0);
  }, 60s);
  EXPECT_TRUE(colours) << "the window's colours never showed; page log:\n" << page_log();

  // The viewer's pointer, clicks and keys reach the window.
  std::size_t from = window.lines().size();
  send({{"t", "m"}, {"x", 0.75}, {"y", 0.25}, {"kind", "move"}, {"button", "left"}});
  // Mapped as on X11: the fraction of the width (height) less one pixel, rounded.
  EXPECT_TRUE(window.wait_line([](const std::string& l) { return l == "motion 959.0 180.0" || l == "enter 959.0 180.0"; }, 30s, from)) << window.log();
  send({{"t", "m"}, {"x", 0.75}, {"y", 0.25}, {"kind", "down"}, {"button", "left"}});
  send({{"t", "m"}, {"x", 0.75}, {"y", 0.25}, {"kind", "up"}, {"button", "left"}});
  for (const int key : {4, 34}) {  // KeyH, KeyI
    send({{"t", "k"}, {"code", key}, {"down", true}});
    send({{"t", "k"}, {"code", key}, {"down", false}});
  }
  EXPECT_TRUE(window.wait_exact("button 272 1", from, 30s)) << window.log();
  EXPECT_TRUE(window.wait_exact("button 272 0", from, 30s)) << window.log();
  EXPECT_TRUE(window.wait_exact("key 35 1 h", from, 30s)) << window.log();
  EXPECT_TRUE(window.wait_exact("key 23 0 i", from, 30s)) << window.log();

  runtime::block_on(rt_, net_stop(app_));
  EXPECT_EQ(current_session(*app_), nullptr);
}

TEST_F(WaylandHost, SharedByCodeOurViewerSeesTheWaylandWindowAndControlsIt) {
  testing::WaylandTestWindow window(dir_.path());
  ASSERT_TRUE(window.wait_ready()) << window.log();
  const std::string code = "WL39OV";
  testing::DialogAnswer person("allow", dir_.path());
  auto reply = invoke("host_start_signal", {{"code", code}});
  ASSERT_TRUE(person.answered()) << person.output();
  std::fputs(person.output().c_str(), stdout);  // what the dialog's answerer saw and did
  ASSERT_TRUE(server_.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"WL39OV"})", 60s));
  auto joined = runtime::block_on(
      rt_, runtime::timeout(120s, viewer_connect_signal(viewer_, viewer_supervisor_env(viewer_, [](std::string_view) {}), code)));
  ASSERT_TRUE(joined && *joined) << (joined ? joined->error() : "timed out");
  ASSERT_EQ(text_of(reply), "null");

  // The viewer's pictures come to show the window at the monitor's size.
  std::optional<Picture> seen;
  for (const auto until = Clock::now() + 90s; Clock::now() < until && !(seen && shows_the_window(*seen));) {
    if (auto jpeg = viewer_->frame_slot->pull()) seen = decode(*jpeg);
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen) << "no picture reached the viewer";
  EXPECT_EQ(seen->width, 1280);
  EXPECT_EQ(seen->height, 720);
  EXPECT_TRUE(shows_the_window(*seen)) << "the window's colours never showed";

  // Its pointer, clicks and keys, through its own input commands, reach the window.
  std::size_t from = window.lines().size();
  auto sent = [&](const std::string& name, nlohmann::json args) {
    auto r = testing::invoke_command(viewer_dispatch_, name, std::move(args));
    return text_of(r, 30s);
  };
  EXPECT_EQ(sent("send_mouse", {{"x", 0.25}, {"y", 0.75}, {"kind", "move"}, {"button", "left"}}), "null");
  EXPECT_TRUE(window.wait_line([](const std::string& l) { return l == "motion 320.0 539.0" || l == "enter 320.0 539.0"; }, 30s, from)) << window.log();
  sent("send_mouse", {{"x", 0.25}, {"y", 0.75}, {"kind", "down"}, {"button", "right"}});
  sent("send_mouse", {{"x", 0.25}, {"y", 0.75}, {"kind", "up"}, {"button", "right"}});
  sent("send_key", {{"code", 2}, {"down", true}});  // KeyD
  sent("send_key", {{"code", 2}, {"down", false}});
  sent("send_text", {{"s", "k"}});
  EXPECT_TRUE(window.wait_exact("button 273 1", from, 30s)) << window.log();
  EXPECT_TRUE(window.wait_exact("button 273 0", from, 30s)) << window.log();
  EXPECT_TRUE(window.wait_exact("key 32 1 d", from, 30s)) << window.log();
  EXPECT_TRUE(window.wait_exact("key 32 0 d", from, 30s)) << window.log();
  EXPECT_TRUE(window.wait_line([](const std::string& l) { return l.ends_with(" 1 k"); }, 30s, from)) << window.log();
}

TEST_F(WaylandHost, ARefusedDialogGivesThePagesTextAndSharesNothing) {
  testing::DialogAnswer person("refuse", dir_.path());
  auto reply = invoke("host_start_signal", {{"code", "WL39NO"}});
  EXPECT_TRUE(person.answered()) << person.output();
  EXPECT_EQ(text_of(reply), "error: Screen sharing was not allowed.");
  EXPECT_FALSE(server_.wait_for_line(R"("role":"host")", 2s)) << "the host reached the rendezvous server";
  EXPECT_EQ(current_session(*app_), nullptr);
  EXPECT_EQ(app_->session_gen->load(), 0u) << "no host media started";
}

}  // namespace
}  // namespace kelvora
