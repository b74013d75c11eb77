// Two instances of the program signed in to one fake account: the host is made available by
// itself at start-up (its session restored from its device token, `auto_available` on), and the
// viewer, acted on through the web engine's debugging port as its page would, connects to the
// host by device identifier with a two-factor code, receives its picture, connects again later
// with the ticket alone, and stops, which ends the host's session.
//
// The program derives the account server's address from the signalling address, so both sit
// behind one loopback port here (signed_in_rig.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <account_fixture/fake_account_server.h>
#include <rendezvous_fixture/rendezvous_process.h>

#include "devtools.h"
#include "program.h"
#include "signed_in_rig.h"

namespace kelvora::e2e {
namespace {

using namespace std::chrono_literals;

bool has_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::function<bool(const std::string&)> has(std::string text) {
  return [text = std::move(text)](const std::string& out) { return out.find(text) != std::string::npos; };
}

// What the test runs in a page: the events it hears and a pull loop like the canvas's.
const char* const kActAsPage = R"JS((() => {
  if (window.__e2e) return 'ready';
  const k = window.__KELVORA__;
  if (!k) return 'no bridge yet';
  const e2e = (window.__e2e = { events: [], frames: 0, pulling: false });
  for (const name of ['incoming-connect-auto', 'being-controlled', 'control-ended', 'link-lost', 'auth-restored'])
    k.event.listen(name, (m) => e2e.events.push(name + ' ' + JSON.stringify(m.payload)));
  e2e.pull = async () => {
    if (e2e.pulling) return;
    e2e.pulling = true;
    for (;;) {
      try {
        const bytes = await k.core.invoke('take_frame');
        if (bytes.byteLength > 0) e2e.frames += 1;
        else await new Promise((r) => setTimeout(r, 5));
      } catch (e) {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  };
  e2e.invoke = (name, args) => k.core.invoke(name, args).then((v) => 'ok ' + JSON.stringify(v), (e) => 'error ' + e);
  e2e.connect = (target, totp) => e2e.invoke('connect_my_device', { target, totp, frames: new k.core.Channel() });
  return 'ready';
})())JS";

std::unique_ptr<DevToolsPage> act_as_page(std::uint16_t port) {
  std::string why;
  auto page = DevToolsPage::open(port, 120s, why);
  EXPECT_TRUE(page) << why;
  if (!page) return nullptr;
  for (int i = 0; i < 240; ++i) {
    auto v = page->evaluate(kActAsPage);
    if (v.ok && v.value == "ready") return page;
    std::this_thread::sleep_for(250ms);
  }
  ADD_FAILURE() << "the page's bridge never came up";
  return nullptr;
}

std::string eval_text(DevToolsPage& page, const std::string& expression, std::chrono::seconds limit = 30s) {
  auto v = page.evaluate(expression, limit);
  if (!v.ok) return "(evaluate failed: " + v.error + ")";
  return v.value.is_string() ? v.value.get<std::string>() : v.value.dump();
}

nlohmann::json page_events(DevToolsPage& page) {
  auto v = page.evaluate("window.__e2e.events");
  return v.ok ? v.value : nlohmann::json::array();
}

bool page_has_event(DevToolsPage& page, const std::string& event, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& e : page_events(page))
      if (e.get<std::string>() == event) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

int page_frames(DevToolsPage& page) {
  auto v = page.evaluate("window.__e2e.frames");
  return v.ok && v.value.is_number() ? v.value.get<int>() : -1;
}

TEST(OwnDeviceInstances, AViewerReachesTheHostByDeviceWithACodeThenWithTheTicketAndItsStopEndsTheHostsSession) {
  if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
  ScratchDir tmp;
  account_fixture::FakeAccountServer account;  // every device token gets the account's session "sess-2"
  rendezvous_fixture::ServerConfig config;
  config.devices_json = R"({"sessions": {"sess-2": "acct"},
    "devices": [{"id": "dev-host", "name": "Host PC", "account": "acct", "totp": "123456", "ticket": "tk-host"},
                {"id": "dev-view", "name": "Viewer PC", "account": "acct", "totp": "654321"}],
    "tickets": {"tk-host": "dev-host"}})";
  rendezvous_fixture::RendezvousProcess server(config);
  SplitProxy proxy(server.port(), account.port());

  const std::uint16_t host_port = free_loopback_port();
  Program host({}, signed_in_env(tmp.path / "host", proxy.url(), "Host PC", true, host_port), tmp.path / "host.txt");
  ASSERT_TRUE(host.wait_for_output(has("[auth] auto-available: now advertising for control\n"), 120s)) << host.output();
  ASSERT_TRUE(server.wait_for_line("registered dev-host", 60s));
  auto host_page = act_as_page(host_port);
  ASSERT_TRUE(host_page);

  const std::uint16_t viewer_port = free_loopback_port();
  Program viewer({}, signed_in_env(tmp.path / "viewer", proxy.url(), "Viewer PC", false, viewer_port),
                 tmp.path / "viewer.txt");
  ASSERT_TRUE(viewer.wait_for_output(has("[auth] session restored from device token (alice@example.com)\n"), 120s))
      << viewer.output();
  auto page = act_as_page(viewer_port);
  ASSERT_TRUE(page);
  EXPECT_EQ(eval_text(*page, "window.__e2e.invoke('list_my_devices', {})"),
            R"(ok [{"device_id":"dev-2","name":"Office","paired":false}])")
      << "the fake account's list without this device (dev-1, as its restored session says)";

  // First with the two-factor code.
  ASSERT_EQ(eval_text(*page, "window.__e2e.connect('dev-host', '123456')", 180s), "ok null") << viewer.output();
  (void)page->evaluate("window.__e2e.pull(), 'started'");
  ASSERT_TRUE(page_has_event(*host_page, R"(incoming-connect-auto {"from":"Viewer PC"})", 60s)) << host.output();
  ASSERT_TRUE(page_has_event(*host_page, R"(being-controlled {"from":"a device"})", 60s)) << host.output();
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (page_frames(*page) < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(250ms);
  ASSERT_GE(page_frames(*page), 5) << viewer.output();

  // Later, with the ticket the first connect brought and no code.
  ASSERT_EQ(eval_text(*page, "window.__e2e.connect('dev-host', '')", 180s), "ok null") << viewer.output();
  ASSERT_TRUE(server.wait_for_line(R"("target":"dev-host","totp":"","ticket":"tk-host"})", 10s));
  const int before = page_frames(*page);
  const auto later = std::chrono::steady_clock::now() + 90s;
  while (page_frames(*page) < before + 5 && std::chrono::steady_clock::now() < later) std::this_thread::sleep_for(250ms);
  ASSERT_GE(page_frames(*page), before + 5) << viewer.output();

  // The viewer stops: the host ends its side and tells its page.
  EXPECT_EQ(eval_text(*page, "window.__e2e.invoke('net_stop', {})"), "ok null");
  EXPECT_TRUE(page_has_event(*host_page, "control-ended null", 90s)) << host.output();
  const auto viewer_events = page_events(*page);
  EXPECT_EQ(std::count(viewer_events.begin(), viewer_events.end(), nlohmann::json("link-lost null")), 0)
      << "a stop is no lost link";
}

}  // namespace
}  // namespace kelvora::e2e
