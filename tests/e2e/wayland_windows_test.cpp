// Two windows of the program in a Wayland session (tests/fixtures/wayland), driven through their
// pages as a person would: the host's "Share my screen", the portal's dialog answered by the
// test's stand-in with remote interaction left off, the code typed into the viewer's window. Both
// pages must say that the session is view only, nothing the viewer sends may reach the
// Wayland-native test window, and the portal's dialog must have belonged to the host's window.
// A screenshot of each window in that state is kept in the build folder.
// Run by ctest's Wayland.Windows; skipped elsewhere. The last test, of a window in a session
// without XWayland, is run by ctest's Wayland.NativeWindow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <rendezvous_fixture/rendezvous_process.h>

#include "devtools.h"
#include "page_windows.h"
#include "platform/wayland_desktop.h"
#include "program.h"
#include "test_env.h"

namespace kelvora::e2e {
namespace {

using namespace std::chrono_literals;

// A window of the program in the Wayland session: its debugging port, the session's own screen.
std::map<std::string, std::string> wayland_window_env(const std::filesystem::path& app_data, const std::string& url,
                                                      std::uint16_t port) {
  auto env = window_env(app_data, url, port, "");
  // The web engine's sandbox needs user namespaces the test's desktop does not give its user.
  env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  return env;
}

TEST(WaylandWindows, SharedWithoutControlBothPagesSayItAndTheViewersInputReachesNothing) {
  if (const std::string missing = testing::wayland_desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  ScratchDir tmp;
  testing::WaylandTestWindow window(tmp.path);
  ASSERT_TRUE(window.wait_ready()) << window.log();
  rendezvous_fixture::RendezvousProcess server;
  const std::string url = server.url();

  const std::uint16_t host_port = free_loopback_port();
  Program host({}, wayland_window_env(tmp.path / "host", url, host_port), tmp.path / "host.txt");
  auto host_page = booted_page(host_port);
  ASSERT_TRUE(host_page) << host.output();

  // Share my screen; the person clicks "Share" in the portal's dialog without allowing control.
  testing::DialogAnswer person("view", tmp.path);
  ASSERT_TRUE(host_page->evaluate("document.getElementById('segHost').click(); true").ok);
  ASSERT_TRUE(person.answered()) << person.output() << host.output();
  std::fputs(person.output().c_str(), stdout);
  nlohmann::json last;
  ASSERT_TRUE(page_until(*host_page, "statusText.textContent", "Waiting for viewer", 60s, &last)) << last.dump();
  auto code_value = host_page->evaluate("currentCode");
  ASSERT_TRUE(code_value.ok && code_value.value.is_string()) << code_value.error;
  const std::string code = code_value.value.get<std::string>();
  ASSERT_TRUE(server.wait_for_line(R"(text {"type":"hello","role":"host","code":")" + code + "\"}", 60s));

  // The viewer joins by the code on its page's own peer connection.
  const std::uint16_t viewer_port = free_loopback_port();
  Program viewer({}, wayland_window_env(tmp.path / "viewer", url, viewer_port), tmp.path / "viewer.txt");
  auto viewer_page = booted_page(viewer_port);
  ASSERT_TRUE(viewer_page) << viewer.output();
  ASSERT_TRUE(viewer_page->evaluate("document.getElementById('segViewer').click(); true").ok);
  ASSERT_TRUE(page_until(*viewer_page, "!paneViewer.hidden", true, 30s));
  auto typed = viewer_page->evaluate(paste_code_js(code));
  ASSERT_TRUE(typed.ok && typed.value == code) << typed.error << typed.value.dump();
  ASSERT_TRUE(viewer_page->evaluate("document.getElementById('connectBtn').click(); true").ok);

  // Both pages say so: the viewer's Control is unticked and locked with its note, the host's page
  // has its line under the host line.
  const nlohmann::json viewer_says = {true, false, false, "View only — the other computer did not allow control."};
  EXPECT_TRUE(page_until(*viewer_page, "[inSession, control.checked, viewOnlyNote.hidden, viewOnlyNote.textContent]",
                         {true, false, false, viewer_says[3]}, 180s, &last))
      << last.dump() << "\n" << viewer.output() << "\n" << host.output();
  EXPECT_TRUE(page_until(*viewer_page, "control.disabled", true, 10s, &last)) << last.dump();
  const nlohmann::json host_says = {"Connected — the viewer is watching your screen.", false,
                                    "View only: control of this computer was not allowed."};
  EXPECT_TRUE(page_until(*host_page, "[hostSub.textContent, hostViewOnly.hidden, hostViewOnly.textContent]", host_says,
                         60s, &last))
      << last.dump() << "\n" << host.output();
  std::string why;
  const char* keep = std::getenv("KELVORA_WAYLAND_KEEP");  // copied to the build folder at the end
  ASSERT_NE(keep, nullptr);
  const std::filesystem::path artifacts(keep);
  EXPECT_TRUE(viewer_page->keep_screenshot(artifacts / "page-view-only-viewer.png", "the viewer's window, view only", why))
      << why;
  EXPECT_TRUE(host_page->keep_screenshot(artifacts / "page-view-only-host.png", "the host's window, view only", why))
      << why;

  // The viewer's input, sent on its control channel regardless of its page, reaches nothing; the
  // resolution request sent after it is acted on, so all of it has been taken by then.
  const std::size_t from = window.lines().size();
  auto sent = viewer_page->evaluate(R"JS((() => {
      for (const m of [{t: 'm', x: 0.25, y: 0.25, kind: 'move', button: 'left'},
                       {t: 'm', x: 0.25, y: 0.25, kind: 'down', button: 'left'},
                       {t: 'm', x: 0.25, y: 0.25, kind: 'up', button: 'left'},
                       {t: 'k', code: 4, down: true}, {t: 'k', code: 4, down: false},
                       {t: 'r', p: 720}]) jsDC.send(JSON.stringify(m));
      return jsDC.readyState;
    })())JS");
  ASSERT_TRUE(sent.ok && sent.value == "open") << sent.error << sent.value.dump();
  EXPECT_TRUE(host.wait_for_output([](const std::string& out) { return out.find("[capture] resolution 1080p -> switching") != std::string::npos; }, 60s))
      << host.output();
  std::this_thread::sleep_for(1s);  // what a player would have played by now
  const auto after = window.lines();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(from), after.end()),
            std::vector<std::string>{})
      << "the window heard the viewer";

  // The dialog belonged to the host's window: the host, Wayland-native here, named it by its
  // export, and the GNOME backend found it.
  EXPECT_NE(host.output().find("[shell] window main: the portal's dialogs belong to wayland:"), std::string::npos)
      << host.output();
  const char* logs = std::getenv("KELVORA_WAYLAND_LOGS");
  ASSERT_NE(logs, nullptr);
  const std::string backend = testing::read_file(std::filesystem::path(logs) / "portal-gnome.log");
  for (const char* unplaced : {"Failed to associate portal window with parent window", "Unhandled parent window type"})
    EXPECT_EQ(backend.find(unplaced), std::string::npos) << backend;
}

// The window in a Wayland session without XWayland, where only a Wayland-native window can open
// (run by ctest's Wayland.NativeWindow in wayland-session --no-xwayland): it opens on Qt's
// Wayland platform, its page boots, and it names itself for the portal's dialogs by the handle
// of its xdg-foreign export.
TEST(WaylandNativeWindow, OpensWithoutXWaylandAndIsNamedByItsExport) {
  if (const std::string missing = testing::wayland_desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (std::getenv("DISPLAY"))
    GTEST_SKIP() << "this session has an X display: the test runs in one without (wayland-session --no-xwayland)";
  ScratchDir tmp;
  rendezvous_fixture::RendezvousProcess server;
  const std::uint16_t port = free_loopback_port();
  Program kelvora({}, wayland_window_env(tmp.path / "window", server.url(), port), tmp.path / "window.txt");
  auto page = booted_page(port);
  ASSERT_TRUE(page) << kelvora.output();
  EXPECT_NE(kelvora.output().find("[shell] the windows are on Qt's wayland platform\n"), std::string::npos)
      << kelvora.output();
  const std::string named = "[shell] window main: the portal's dialogs belong to ";
  ASSERT_TRUE(kelvora.wait_for_output([&](const std::string& out) { return out.find(named) != std::string::npos; }, 60s))
      << kelvora.output();
  const std::string out = kelvora.output();
  const std::size_t at = out.find(named) + named.size();
  const std::string handle = out.substr(at, out.find('\n', at) - at);
  EXPECT_TRUE(handle.starts_with("wayland:") && handle.size() > 8) << handle;
}

}  // namespace
}  // namespace kelvora::e2e
