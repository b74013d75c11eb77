// Two instances of the program meet through their pages: the test clicks "Share my screen" in
// the host's window and types the code it shows into the viewer's window, as a person would,
// over each window's debugging port. The rendezvous test server pairs them on loopback; the host
// shares its synthetic "text" screen. In the first test the viewer's web view is made one without
// RTCPeerConnection, so its page takes the canvas path and draws the pictures the back end pulls;
// in the second the page answers with the web view's own peer connection and plays the video.
// A screenshot of the viewer's window is kept in the build folder for each. In the first test the
// viewer then disconnects, and the host's page leaves its live state and shares anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <rendezvous_fixture/rendezvous_process.h>

#include "devtools.h"
#include "page_windows.h"
#include "program.h"
#include "text_pattern_match.h"

namespace kelvora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As in the two-instance test: a picture that came across through VP8 and JPEG reaches this
// floor against the pattern; one without the pattern's detail stays near 13 dB.
constexpr double kPsnrFloorDb = 16.0;

bool has_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

class PageFlows : public ::testing::Test {
 protected:
  static bool until(DevToolsPage& page, const std::string& expression, const nlohmann::json& want,
                    std::chrono::seconds limit, nlohmann::json* last = nullptr) {
    return page_until(page, expression, want, limit, last);
  }
};

TEST_F(PageFlows, AViewerJoinsAHostByTheCodeItsPageShows) {
  if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
  ScratchDir tmp;
  rendezvous_fixture::RendezvousProcess server;
  const std::string url = server.url();

  const std::uint16_t host_port = free_loopback_port();
  Program host({}, window_env(tmp.path / "host", url, host_port, "text"), tmp.path / "host.txt");
  auto host_page = booted_page(host_port);
  ASSERT_TRUE(host_page) << host.output();
  // The viewer's connect hands the back end a page channel; a shell without one cannot connect.
  auto has_channel = host_page->evaluate("typeof window.__KELVORA__.core.Channel === 'function'");
  ASSERT_TRUE(has_channel.ok) << has_channel.error;
  if (has_channel.value != true) GTEST_SKIP() << "the shell's page API offers no Channel";

  // Share my screen: the page makes a code and waits for a viewer.
  ASSERT_TRUE(host_page->evaluate("document.getElementById('segHost').click(); true").ok);
  nlohmann::json last;
  ASSERT_TRUE(until(*host_page, "document.getElementById('statusText').textContent", "Waiting for viewer", 30s, &last))
      << last.dump();
  auto code_value = host_page->evaluate("currentCode");
  ASSERT_TRUE(code_value.ok && code_value.value.is_string()) << code_value.error;
  const std::string code = code_value.value.get<std::string>();
  ASSERT_EQ(code.size(), 6u);
  ASSERT_TRUE(host_page->evaluate("[...document.querySelectorAll('#hostCells .cell')].map((c) => c.textContent).join('')")
                  .value == code);
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":")" + code + "\"}", 60s));

  const std::uint16_t viewer_port = free_loopback_port();
  Program viewer({}, window_env(tmp.path / "viewer", url, viewer_port, ""), tmp.path / "viewer.txt");
  auto viewer_page = booted_page(viewer_port);
  ASSERT_TRUE(viewer_page) << viewer.output();
  // A web view without RTCPeerConnection: the page looks for it when it connects.
  auto removed = viewer_page->evaluate(
      "delete window.RTCPeerConnection; delete window.webkitRTCPeerConnection; typeof RTCPeerConnection");
  ASSERT_TRUE(removed.ok) << removed.error;
  ASSERT_EQ(removed.value, "undefined");

  // Connect to a screen: the code is pasted, lower-case and with a blank, into the first cell.
  ASSERT_TRUE(viewer_page->evaluate("document.getElementById('segViewer').click(); true").ok);
  ASSERT_TRUE(until(*viewer_page, "!document.getElementById('paneViewer').hidden", true, 30s));
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto typed = viewer_page->evaluate(paste_code_js(lower.substr(0, 3) + " " + lower.substr(3)));
  ASSERT_TRUE(typed.ok) << typed.error;
  ASSERT_EQ(typed.value, code);
  ASSERT_TRUE(viewer_page->evaluate("document.getElementById('connectBtn').click(); true").ok);

  // The viewer's page enters the stage and draws pictures; the host's page says it is live.
  ASSERT_TRUE(until(*viewer_page, "inSession && jsDraws >= 10", true, 180s, &last))
      << last.dump() << "\n" << viewer.output() << "\n" << host.output();
  EXPECT_TRUE(until(*viewer_page, "document.getElementById('statusText').textContent", "Live · viewing", 10s, &last))
      << last.dump();
  EXPECT_TRUE(until(*host_page, "document.getElementById('statusText').textContent", "Live · sharing", 30s, &last))
      << last.dump();
  EXPECT_TRUE(until(*host_page, "document.getElementById('hostSub').textContent",
                    "Connected — the viewer is watching your screen.", 10s, &last))
      << last.dump();
  auto shown = viewer_page->evaluate(
      "[stage.hidden, home.hidden, canvas.hidden, video.hidden, dockbar.hidden, getComputedStyle(waitframe).display]");
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value, nlohmann::json::parse(R"([false, true, false, true, false, "none"])"));

  // The canvas shows the host's picture: its content, read back, matches the synthetic pattern.
  double best = 0;
  std::string why;
  for (int i = 0; i < 40 && best < kPsnrFloorDb; ++i) {
    auto drawn = viewer_page->evaluate("canvas.toDataURL('image/jpeg', 0.95).split(',')[1]");
    ASSERT_TRUE(drawn.ok) << drawn.error;
    auto jpeg = base64_decode(drawn.value.get<std::string>());
    ASSERT_TRUE(jpeg);
    if (auto m = match_text_pattern(*jpeg, why)) best = std::max(best, m->psnr_db);
    std::this_thread::sleep_for(250ms);
  }
  std::cout << "[e2e] the viewer's canvas against the host's picture: " << best << " dB\n";
  EXPECT_GE(best, kPsnrFloorDb) << why;

  ASSERT_TRUE(viewer_page->keep_screenshot(fs::path(KELVORA_E2E_ARTIFACTS) / "page-viewer.png", "the viewer's window", why)) << why;

  // The viewer's Disconnect ends the session and brings its screen home. The host's page hears
  // that its viewer has gone: it no longer says it is watched, and Share gives a new code.
  ASSERT_TRUE(viewer_page->evaluate("document.getElementById('stop').click(); true").ok);
  EXPECT_TRUE(until(*viewer_page, "[stage.hidden, paneIntro.hidden, statusText.textContent]",
                    nlohmann::json::parse(R"([true, false, "Ready"])"), 30s, &last))
      << last.dump();
  const nlohmann::json viewer_left = {"Viewer left", "The viewer has left. Choose “Share my screen” for a new code."};
  EXPECT_TRUE(until(*host_page, "[statusText.textContent, hostSub.textContent]", viewer_left, 60s, &last))
      << last.dump() << "\n" << host.output();
  ASSERT_TRUE(host_page->evaluate("document.getElementById('segHost').click(); true").ok);
  EXPECT_TRUE(until(*host_page, "document.getElementById('statusText').textContent", "Waiting for viewer", 30s, &last))
      << last.dump();
  auto next_code = host_page->evaluate("currentCode");
  ASSERT_TRUE(next_code.ok && next_code.value.is_string()) << next_code.error;
  EXPECT_NE(next_code.value.get<std::string>(), code);
  EXPECT_TRUE(server.wait_for_line(
      R"(text {"type":"hello","role":"host","code":")" + next_code.value.get<std::string>() + "\"}", 60s));
  ASSERT_TRUE(host_page->evaluate("document.getElementById('hostStop').click(); true").ok);
  EXPECT_TRUE(until(*host_page, "[paneIntro.hidden, statusText.textContent]", nlohmann::json::parse(R"([false, "Ready"])"),
                    30s, &last))
      << last.dump();
}

// The viewer's page joins an autohost by code on the web view's own peer connection: its own
// rendezvous socket, its answer, the host's VP8 video in the video surface.
TEST_F(PageFlows, AViewerJoinsByCodeOnThePagesOwnPeerConnection) {
  if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
  ScratchDir tmp;
  rendezvous_fixture::RendezvousProcess server;
  const std::string url = server.url();
  const std::string code = "W4HXPM";

  auto host_env = window_env(tmp.path / "host", url, free_loopback_port(), "");
  Program host({"--autohost", code, "--synth", "text"}, host_env, tmp.path / "host.txt");
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":")" + code + "\"}", 120s)) << host.output();

  const std::uint16_t viewer_port = free_loopback_port();
  Program viewer({}, window_env(tmp.path / "viewer", url, viewer_port, ""), tmp.path / "viewer.txt");
  auto page = booted_page(viewer_port);
  ASSERT_TRUE(page) << viewer.output();
  ASSERT_TRUE(page->evaluate("typeof RTCPeerConnection === 'function'").value == true);

  ASSERT_TRUE(page->evaluate("document.getElementById('segViewer').click(); true").ok);
  ASSERT_TRUE(page->evaluate("viewerInputs.forEach((cell, i) => { cell.value = '" + code +
                             "'[i]; }); document.getElementById('connectBtn').click(); true")
                  .ok);
  const std::string decoded = R"JS((async () => {
      if (!jsPC) return 0;
      let n = 0;
      (await jsPC.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0; });
      return n > 10;
    })())JS";
  nlohmann::json last;
  ASSERT_TRUE(until(*page, decoded, true, 180s, &last)) << last.dump() << "\n" << viewer.output() << "\n" << host.output();
  auto shown = page->evaluate(
      "[inSession, stage.hidden, video.hidden, canvas.hidden, video.videoWidth > 0, statusText.textContent, jsWS === null]");
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value, nlohmann::json::parse(R"([true, false, false, true, true, "Live · viewing", true])"));
  EXPECT_TRUE(until(*page, "getComputedStyle(waitframe).display", "none", 30s, &last)) << last.dump();
  // The host reads the page's receive reports: its rate control shows the page's frame rate.
  EXPECT_TRUE(host.wait_for_output([](const std::string& out) {
    for (auto at = out.find("rx_fps="); at != std::string::npos; at = out.find("rx_fps=", at + 1))
      if (out.compare(at + 7, 1, "0") != 0) return true;
    return false;
  }, 60s)) << host.output();
  EXPECT_TRUE(until(*page, "document.getElementById('secWrap').dataset.link", "direct", 30s, &last)) << last.dump();

  std::string why;
  ASSERT_TRUE(page->keep_screenshot(fs::path(KELVORA_E2E_ARTIFACTS) / "page-native-viewer.png", "the viewer's window (native path)", why)) << why;

  ASSERT_TRUE(page->evaluate("document.getElementById('stop').click(); true").ok);
  EXPECT_TRUE(until(*page, "[stage.hidden, jsPC === null, statusText.textContent]",
                    nlohmann::json::parse(R"([true, true, "Ready"])"), 30s, &last))
      << last.dump();
}

}  // namespace
}  // namespace kelvora::e2e
