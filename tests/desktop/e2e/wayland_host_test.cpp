// The host end to end in a Wayland session (tests/fixtures/wayland): the program's own host
// commands, as the dispatcher runs them, share the screen by code through the rendezvous test
// server with real capture through the portal; the portal's dialog is answered by the test's
// stand-in. Headless Chromium as the viewer must see the Wayland-native test window's colours,
// and its control messages on "rc" must reach that window; so must our own viewer's (a second
// App in this process, its pictures taken from its frame slot). A refused dialog gives the
// page's text and shares nothing. Shared without control, both ends are told and nothing the
// viewer sends reaches the window. Run by ctest's Wayland.HostWithChromiumAndOurViewer; skipped
// elsewhere.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/host/session/control_texts.h"
#include "desktop/viewer/viewer_connect.h"
#include "e2e/wayland_host_rig.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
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

class WaylandHost : public testing::WaylandHostRig {};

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

TEST_F(WaylandHost, SharedWithoutControlBothEndsAreToldAndTheViewersInputReachesNothing) {
  testing::WaylandTestWindow window(dir_.path());
  ASSERT_TRUE(window.wait_ready()) << window.log();
  const std::string code = "WL45VO";
  testing::DialogAnswer person("view", dir_.path());  // "Share" with remote interaction left off
  testing::Started shared = share(code);
  ASSERT_TRUE(person.answered()) << person.output();
  std::fputs(person.output().c_str(), stdout);
  ASSERT_TRUE(server_.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"WL45VO"})", 60s));
  chromium_joins(code);
  ASSERT_EQ(shared.outcome(180s), "ok") << page_log();

  // The viewer hears it in the hello, the host's page in its event.
  auto hello = wait_page([](const std::string& l) { return l.starts_with("host "); });
  ASSERT_TRUE(hello) << page_log();
  EXPECT_EQ(*hello, "host " + hello_text(false));
  EXPECT_TRUE(events_->wait_for("control-not-allowed null", 30s)) << events_->text();
  EXPECT_TRUE(host_logged("[host] input injection unavailable: remote control was not allowed")) << host_log();

  // What the viewer sends anyway is taken and dropped: the window hears of none of it, while the
  // session's other messages are still acted on (a resolution request, sent last).
  ASSERT_TRUE(wait_page([](const std::string& l) { return l == "open rc"; })) << page_log();
  const std::size_t from = window.lines().size();
  send({{"t", "m"}, {"x", 0.25}, {"y", 0.25}, {"kind", "move"}, {"button", "left"}});
  send({{"t", "m"}, {"x", 0.25}, {"y", 0.25}, {"kind", "down"}, {"button", "left"}});
  send({{"t", "m"}, {"x", 0.25}, {"y", 0.25}, {"kind", "up"}, {"button", "left"}});
  send({{"t", "k"}, {"code", 4}, {"down", true}});
  send({{"t", "k"}, {"code", 4}, {"down", false}});
  send({{"t", "r"}, {"p", 720}});
  EXPECT_TRUE(testing::eventually([&] { return app_->capture_res->load() == 720u; }, 30s)) << page_log();
  std::this_thread::sleep_for(1s);  // what a player would have played by now
  const auto after = window.lines();
  const std::vector<std::string> reached(after.begin() + static_cast<std::ptrdiff_t>(from), after.end());
  EXPECT_EQ(reached, std::vector<std::string>{}) << "the window heard the viewer";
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
