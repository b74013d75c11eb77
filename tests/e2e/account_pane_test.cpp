// The account pane and the update banner of the real window, clicked through the web engine's
// debugging port as a person would: an instance whose session the back end restores from its
// device token shows "Your account" with the fake account's other devices, goes available on the
// rendezvous server, renames itself, and finds a newer release on a local update server whose
// manifest is signed with a throw-away key; "Install & restart", clicked twice, downloads and
// installs it once and relaunches into it. A screenshot of the account pane is kept in the build
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <account_fixture/fake_account_server.h>
#include <rendezvous_fixture/rendezvous_process.h>
#include <rendezvous_fixture/test_certificates.h>

#include "desktop/shell/updater.h"
#include "devtools.h"
#include "https_fixture.h"
#include "minisign_fixture.h"
#include "program.h"
#include "signed_in_rig.h"

namespace kelvora::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool has_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Evaluates `expression` until it gives `want` or the limit passes; the last value in `last`.
bool until(DevToolsPage& page, const std::string& expression, const json& want, std::chrono::seconds limit,
           json& last) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = page.evaluate(expression);
    last = v.ok ? v.value : json(v.error);
    if (v.ok && v.value == want) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(250ms);
  }
}

bool click(DevToolsPage& page, const std::string& selector) {
  return page.evaluate("document.querySelector(" + json(selector).dump() + ").click(), true").ok;
}

TEST(AccountPane, ARestoredDeviceShowsItsAccountGoesAvailableRenamesItselfAndInstallsAnUpdateOnce) {
  if (!has_display()) GTEST_SKIP() << "no DISPLAY: this test needs an X server (scripts/test starts Xvfb)";
  ScratchDir tmp;
  account_fixture::FakeAccountServer account;  // the device token restores the session "sess-2" of dev-1
  rendezvous_fixture::ServerConfig config;
  config.devices_json = R"({"sessions": {"sess-2": "acct"},
    "devices": [{"id": "dev-1", "name": "Den PC", "account": "acct"},
                {"id": "dev-1", "name": "Den Laptop", "account": "acct"}]})";
  rendezvous_fixture::RendezvousProcess server(config);
  SplitProxy proxy(server.port(), account.port());

  // The update server, its manifest signed with a key of this test's own.
  rendezvous_fixture::TestCertificates certs("localhost");
  shell::testing::HttpsServer updates(certs.cert_file(), certs.key_file());
  shell::testing::MinisignKey key;
  const std::string base = "https://localhost:" + std::to_string(updates.port());
  const fs::path installed = tmp.path / "installed" / "kelvora";
  const fs::path marker = tmp.path / "relaunched";
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "#!/bin/sh\necho old > '" << marker.string() << "'\n";
  ::chmod(installed.c_str(), 0755);
  const std::string release = "#!/bin/sh\necho \"new $*\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                              ".tmp' '" + marker.string() + "'\n";
  updates.answer("/r/kelvora", {200, release});
  updates.answer("/kelvora/latest.json",
                 {200, json{{"version", "0.3.0"},
                            {"notes", "Better."},
                            {"pub_date", "2026-12-01T10:00:00Z"},
                            {"platforms", {{shell::update_platform(), {{"url", base + "/r/kelvora"},
                                                                       {"signature", key.sign(release)}}}}}}
                           .dump()});

  const std::uint16_t port = free_loopback_port();
  auto env = signed_in_env(tmp.path / "app", proxy.url(), "Den PC", false, port);
  env["SSL_CERT_FILE"] = certs.ca_file();
  env["KELVORA_E2E_UPDATE_ENDPOINT"] = base + "/kelvora/latest.json";
  env["KELVORA_E2E_UPDATE_PUBKEY"] = key.pubkey();
  env["KELVORA_E2E_UPDATE_TARGET"] = installed.string();
  Program program(KELVORA_TEST_UPDATER_BINARY, {"--synth", "text"}, env, tmp.path / "program.txt");

  std::string why;
  auto page = DevToolsPage::open(port, 120s, why);
  ASSERT_TRUE(page) << why << "\n" << program.output();
  json last;
  // The restored session reaches the intro strip by the boot's poll or by "auth-restored".
  ASSERT_TRUE(until(*page, "document.getElementById('introSignedAs').textContent", "Signed in as alice@example.com",
                    120s, last))
      << last.dump() << "\n" << program.output();

  ASSERT_TRUE(click(*page, "#segDevices"));
  ASSERT_TRUE(until(*page, "[...document.querySelectorAll('#devList .devrow')].map((r) => r.textContent)",
                    json::parse(R"(["OfficeConnect…"])"), 60s, last))
      << last.dump() << "\n" << program.output();
  auto pane = page->evaluate(
      "[authLead.textContent, authWho.textContent, rowReady.hidden, rowSignOut.hidden, rowSignIn.hidden,"
      " nickInput.value, availToggle.checked]");
  ASSERT_TRUE(pane.ok) << pane.error;
  EXPECT_EQ(pane.value, json::parse(R"(["Your account", "Signed in as alice@example.com", false, false, true,
                                        "Den PC", false])"));

  // Available: the presence loop registers this device on the rendezvous server.
  ASSERT_TRUE(page->evaluate("availToggle.closest('label').click(), true").ok);
  ASSERT_TRUE(server.wait_for_line("registered dev-1", 60s)) << program.output();
  EXPECT_TRUE(until(*page, "[availToggle.checked, authErr.hidden]", json::parse("[true, true]"), 10s, last))
      << last.dump();

  // A new name while available: saved, and presence started again under it.
  ASSERT_TRUE(page->evaluate("nickInput.value = 'Den Laptop'; nickSave.click(), true").ok);
  EXPECT_TRUE(until(*page, "[nickSave.textContent, authErr.hidden]", json::parse(R"(["Saved ✓", true])"), 60s, last))
      << last.dump() << "\n" << program.output();
  const std::string prefs = read(tmp.path / "app" / "Kelvora" / "prefs.json");
  EXPECT_EQ(json::parse(prefs, nullptr, false).value("device_nickname", ""), "Den Laptop") << prefs;

  // The update check 4 s after load finds the signed release.
  ASSERT_TRUE(until(*page, "[document.getElementById('update-box').classList.contains('hidden'),"
                           " document.getElementById('update-title').textContent,"
                           " document.getElementById('update-note').textContent]",
                    json::parse(R"([false, "Update 0.3.0 available", "Better."])"), 60s, last))
      << last.dump() << "\n" << program.output();

  ASSERT_TRUE(page->keep_screenshot(fs::path(KELVORA_E2E_ARTIFACTS) / "page-account-pane.png", "the account pane", why)) << why;

  // Two quick clicks: one download, one installation, one relaunch into the new release.
  ASSERT_TRUE(page->evaluate("(() => { const b = document.getElementById('update-btn'); b.click(); b.click(); return true; })()").ok);
  EXPECT_EQ(program.wait_exit(120s), std::optional<int>(0)) << program.output();
  EXPECT_EQ(read(installed), release);
  for (int i = 0; i < 100 && read(marker).rfind("new", 0) != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read(marker), "new --synth text\n") << "the relaunch starts the installed release with the same arguments";
  int downloads = 0;
  for (const auto& target : updates.requests()) downloads += target == "/r/kelvora";
  EXPECT_EQ(downloads, 1);
  const std::string out = program.output();
  for (const char* line : {"[viewer] update check: 0.3.0 available", "[viewer] update: downloading and installing 0.3.0",
                           "[viewer] update: installed — relaunching"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
}  // namespace kelvora::e2e
