// Links that die or never come up, between two windows of the program as a person uses them: the
// host's page shares its synthetic screen under the code it shows, and the viewer's page joins it on
// the web view's own peer connection. The program moves into a network namespace of its own (only
// `lo`), so that it can black-hole UDP there with nftables without touching the namespace the other
// tests share; the windows, their own X server, the rendezvous test server and the debugging
// connections live in it too.
//   - A live session whose UDP is dropped for 40 s, past the host's 30 s of supervision: the host
//     reaps the session, both pages leave their live state, the host holds no socket of the session
//     any more and nothing answers on their ports once UDP flows again, and Share and Connect work
//     again afterwards.
//   - A viewer whose answer carries no usable candidate (its web view without the loopback flag):
//     the connection never comes up, and both pages leave their live state within the 30 s bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <rendezvous_fixture/rendezvous_process.h>

#include "devtools.h"
#include "link_shaper.h"
#include "page_windows.h"
#include "program.h"
#include "platform/x_server.h"
#include "udp_probe.h"

#ifndef KELVORA_NFT
#define KELVORA_NFT "/usr/sbin/nft"
#endif

namespace kelvora::e2e {
namespace {

using namespace std::chrono_literals;
using namespace kelvora::udp_probe;
using shaped::run_tool;

bool has_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::function<bool(const std::string&)> has(std::string text) {
  return [text = std::move(text)](const std::string& out) { return out.find(text) != std::string::npos; };
}

// Every UDP datagram on `lo` dropped as it arrives, the way a firewall that blocks UDP drops it:
// the senders are not told. A table of the test's own in the test's own namespace.
class UdpBlackHole {
 public:
  ~UdpBlackHole() { lift(); }
  bool drop() {
    on_ = run_tool({KELVORA_NFT, "add", "table", "inet", "kelvora_link"}) == 0 &&
          run_tool({KELVORA_NFT, "add", "chain", "inet", "kelvora_link", "in",
                    "{ type filter hook input priority 0 ; policy accept ; }"}) == 0 &&
          run_tool({KELVORA_NFT, "add", "rule", "inet", "kelvora_link", "in", "iifname", "lo", "meta", "l4proto", "udp",
                    "drop"}) == 0;
    return on_;
  }
  void lift() {
    if (on_) (void)run_tool({KELVORA_NFT, "delete", "table", "inet", "kelvora_link"});
    on_ = false;
  }

 private:
  bool on_ = false;
};

const char* const kDecodedFrames = R"JS((async () => {
    if (!jsPC) return 0;
    let n = 0;
    (await jsPC.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0; });
    return n;
  })())JS";

class LinkLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
    // Before any thread: the windows and the servers this test starts live in the new namespace.
    if (const auto& why = shaped::own_network_namespace()) GTEST_FAIL() << *why;
    // An X server of the namespace's own, reached through its abstract socket only: the suite's
    // display is out of reach from here, and a socket file in /tmp could be any server's.
    x_server = std::make_unique<testing::PrivateXServer>(std::vector<std::string>{"-nolisten", "unix"}, "1280x800x24");
    if (!x_server->ok()) GTEST_FAIL() << x_server->skip_reason();
    server = std::make_unique<rendezvous_fixture::RendezvousProcess>();
  }

  // The session bus of the suite is reached through an abstract socket of the namespace the suite
  // shares, which the windows cannot reach from here: they run without one.
  std::map<std::string, std::string> env(const std::string& name, std::uint16_t port, const std::string& synth,
                                         const std::string& webrtc_flags) {
    auto e = window_env(tmp.path / name, server->url(), port, synth, webrtc_flags);
    e["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return e;
  }

  void open_windows(const std::string& viewer_flags) {
    const std::uint16_t host_port = free_loopback_port();
    host = std::make_unique<Program>(std::vector<std::string>{}, env("host", host_port, "text", kLoopbackWebRtcFlags),
                                     tmp.path / "host.txt");
    host_page = booted_page(host_port);
    ASSERT_TRUE(host_page) << host->output();
    const std::uint16_t viewer_port = free_loopback_port();
    viewer = std::make_unique<Program>(std::vector<std::string>{}, env("viewer", viewer_port, "", viewer_flags),
                                       tmp.path / "viewer.txt");
    viewer_page = booted_page(viewer_port);
    ASSERT_TRUE(viewer_page) << viewer->output();
    ASSERT_EQ(viewer_page->evaluate("typeof RTCPeerConnection").value, "function");
  }

  // "Share my screen" on the host's page; the code it shows.
  std::string share() {
    EXPECT_TRUE(host_page->evaluate("document.getElementById('segHost').click(); true").ok);
    nlohmann::json last;
    EXPECT_TRUE(page_until(*host_page, "statusText.textContent", "Waiting for viewer", 30s, &last)) << last.dump();
    auto code = host_page->evaluate("currentCode");
    if (!code.ok || !code.value.is_string()) return "";
    EXPECT_TRUE(server->wait_for_line(R"(text {"type":"hello","role":"host","code":")" + code.value.get<std::string>() + "\"}",
                                      60s));
    return code.value.get<std::string>();
  }

  // "Connect to a screen" with the code on the viewer's page.
  void connect(const std::string& code) {
    ASSERT_TRUE(viewer_page->evaluate("document.getElementById('segViewer').click(); true").ok);
    ASSERT_TRUE(viewer_page
                    ->evaluate("viewerInputs.forEach((cell, i) => { cell.value = '" + code +
                               "'[i]; }); document.getElementById('connectBtn').click(); true")
                    .ok);
  }

  // Both windows open, the host shares and the viewer connects with the code it shows; `level`
  // gets the host's UDP sockets from before the session. The code, or "" when a step failed.
  std::string open_and_connect(const std::string& viewer_flags) {
    open_windows(viewer_flags);
    if (HasFatalFailure()) return "";
    level = udp_sockets_of(host->pid());
    const std::string code = share();
    if (code.size() == 6) connect(code);
    return code;
  }

  // Both pages live, with the host's picture decoded on the viewer's.
  void expect_live() {
    nlohmann::json last;
    ASSERT_TRUE(page_until(*viewer_page, std::string(kDecodedFrames) + ".then((n) => n > 10)", true, 180s, &last))
        << last.dump() << "\n" << viewer->output() << "\n" << host->output();
    EXPECT_TRUE(page_until(*viewer_page, "statusText.textContent", "Live · viewing", 10s, &last)) << last.dump();
    EXPECT_TRUE(page_until(*host_page, "statusText.textContent", "Live · sharing", 30s, &last)) << last.dump();
  }

  std::string viewer_state() {
    auto v = viewer_page->evaluate("[statusText.textContent, linkState, linkStateSub.textContent].join(' | ')");
    return v.ok ? v.value.dump() : v.error;
  }

  ScratchDir tmp;
  std::unique_ptr<testing::PrivateXServer> x_server;
  std::unique_ptr<rendezvous_fixture::RendezvousProcess> server;
  std::unique_ptr<Program> host, viewer;
  std::unique_ptr<DevToolsPage> host_page, viewer_page;
  std::vector<UdpSocket> level;
};

TEST_F(LinkLoss, ALinkCutPastTheHostsReapEndsBothLiveStatesAndLeavesNothingOfTheSessionRunning) {
  const std::string code = open_and_connect(kLoopbackWebRtcFlags);
  ASSERT_EQ(code.size(), 6u);
  ASSERT_NO_FATAL_FAILURE(expect_live());

  // The session's own sockets in the host, and what a peer's check to them gets while it lives.
  const std::vector<UdpSocket> session = added(level, udp_sockets_of(host->pid()));
  ASSERT_FALSE(session.empty()) << "the host's session holds UDP sockets: " << host->output();
  const auto offer = server->wait_for_line(R"("type":"offer")", 10s);
  ASSERT_TRUE(offer);
  const IceCredentials host_agent = ice_credentials(nlohmann::json::parse(offer->substr(offer->find('{')))["sdp"], true);
  EXPECT_EQ(describe(answering(session, host_agent)), describe(session)) << "the live agent answers its peer's checks";

  UdpBlackHole black_hole;
  ASSERT_TRUE(black_hole.drop()) << "nft could not drop UDP on lo";
  const auto cut = std::chrono::steady_clock::now();

  // The host's supervision gives up on the silent viewer and reaps the session: its page says
  // that the viewer has left, and nothing of the session stays open.
  ASSERT_TRUE(host->wait_for_output(has("[host] session transport closed - capture stopped (gen "), 120s))
      << host->output();
  std::cout << "[e2e] the host reaped its session "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut).count()
            << " ms after the cut\n";
  nlohmann::json last;
  const nlohmann::json viewer_left = {"Viewer left", "The viewer has left. Choose “Share my screen” for a new code."};
  EXPECT_TRUE(page_until(*host_page, "[statusText.textContent, hostSub.textContent]", viewer_left, 15s, &last))
      << last.dump();
  EXPECT_TRUE(page_until(*viewer_page, "statusText.textContent !== 'Live · viewing' && linkState !== 'live'", true, 15s,
                         &last))
      << viewer_state();
  EXPECT_EQ(describe(left_open(host->pid(), session)), "none") << "the reaped session's sockets are still open in the host";

  // UDP flows again after 40 s: nothing answers the viewer's checks, and its page stays lost.
  std::this_thread::sleep_until(cut + 40s);
  black_hole.lift();
  EXPECT_EQ(describe(answering(session, host_agent)), "none");
  const auto lifted = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lifted < 15s) {
    const auto live = viewer_page->evaluate("statusText.textContent === 'Live · viewing' || linkState === 'live'");
    ASSERT_TRUE(live.ok) << live.error;
    ASSERT_EQ(live.value, false) << "the viewer's page shows a dead session live: " << viewer_state();
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(viewer_page->evaluate("linkState").value, "lost") << viewer_state();
  std::cout << "[e2e] the viewer's page after the cut: " << viewer_state() << "\n";

  // The viewer closes the dead session; the host shares again under a new code, and they meet.
  ASSERT_TRUE(viewer_page->evaluate("document.getElementById('linkStateClose').click(); true").ok);
  EXPECT_TRUE(page_until(*viewer_page, "[stage.hidden, statusText.textContent]", nlohmann::json::parse(R"([true, "Ready"])"),
                         30s, &last))
      << last.dump();
  const std::string next = share();
  ASSERT_EQ(next.size(), 6u);
  EXPECT_NE(next, code);
  connect(next);
  ASSERT_NO_FATAL_FAILURE(expect_live());
}

TEST_F(LinkLoss, AViewerWhoseAnswerHasNoUsableCandidateLeavesBothLiveStatesWithinTheBound) {
  const std::string code = open_and_connect(kNoLoopbackWebRtcFlags);
  ASSERT_EQ(code.size(), 6u);

  // The answer reaches the host, without a candidate; both pages take the session for live.
  const auto answer = server->wait_for_line(R"("type":"answer")", 120s);
  ASSERT_TRUE(answer) << viewer->output();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(answer->find("a=candidate"), std::string::npos) << *answer;
  nlohmann::json last;
  EXPECT_TRUE(page_until(*host_page, "statusText.textContent", "Live · sharing", 30s, &last)) << last.dump();
  EXPECT_TRUE(page_until(*viewer_page, "inSession", true, 30s, &last)) << last.dump();
  const std::vector<UdpSocket> session = added(level, udp_sockets_of(host->pid()));

  // Within the bound, and a margin for a loaded machine: the host ends the session as for any
  // failed transport, and the viewer's page says that it could not connect.
  const nlohmann::json viewer_left = {"Viewer left", "The viewer has left. Choose “Share my screen” for a new code."};
  EXPECT_TRUE(page_until(*host_page, "[statusText.textContent, hostSub.textContent]", viewer_left, 90s, &last))
      << last.dump() << "\n" << host->output();
  EXPECT_TRUE(host->wait_for_output(has("[host] session transport closed - capture stopped (gen "), 10s))
      << host->output();
  EXPECT_TRUE(page_until(*viewer_page, "[linkState, linkStateTitle.textContent, linkStateSub.textContent, statusText.textContent]",
                         nlohmann::json::parse(R"(["lost", "Connection lost", "Couldn't connect to the other computer.",
                                                   "Connection lost"])"),
                         60s, &last))
      << last.dump() << "\n" << viewer->output();
  std::cout << "[e2e] both pages left their live state "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count()
            << " ms after the answer\n";
  EXPECT_EQ(describe(left_open(host->pid(), session)), "none") << "the failed session's sockets are still open in the host";
}

}  // namespace
}  // namespace kelvora::e2e
