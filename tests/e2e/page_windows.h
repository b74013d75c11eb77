// What the tests that drive two windows of the program through their pages share: the variables of
// one window's instance, a bounded wait for a page expression, and a window whose page has booted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "devtools.h"

namespace kelvora::e2e {

// The web view's peer connection gathers loopback candidates only with the first flag; without it
// the page's answer carries no candidate at all on a machine that has only loopback.
inline const std::string kLoopbackWebRtcFlags =
    "--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns";
inline const std::string kNoLoopbackWebRtcFlags = "--disable-features=WebRtcHideLocalIpsWithMdns";

// The variables of one window: its own app-data folder, the rendezvous test server, the debugging
// port the test drives its page through, the synthetic screen when `synth` is not empty, and the
// web engine's WebRTC flags.
inline std::map<std::string, std::string> window_env(const std::filesystem::path& app_data, const std::string& signal_url,
                                                     std::uint16_t debug_port, const std::string& synth,
                                                     const std::string& webrtc_flags = kLoopbackWebRtcFlags) {
  std::filesystem::create_directories(app_data);
  return {{"LOCALAPPDATA", app_data.string()},
          {"QTWEBENGINE_CHROMIUM_FLAGS", webrtc_flags},
          {"RC_SIGNAL_URL", signal_url},
          {"RC_LOG_FILE", ""},
          {"RC_DIAG", ""},
          {"RC_AUTOHOST", ""},
          {"RC_AUTOVIEW", ""},
          {"RC_SYNTH_CAPTURE", synth},
          {"RC_FORCE_RELAY", ""},
          {"RC_PLAYOUT_DELAY", ""},
          {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(debug_port)}};
}

// Evaluates `expression` until it gives `want` (compared as JSON) or the limit passes; `last`
// gets what was seen last.
inline bool page_until(DevToolsPage& page, const std::string& expression, const nlohmann::json& want,
                       std::chrono::seconds limit, nlohmann::json* last = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = page.evaluate(expression);
    if (last) *last = v.ok ? v.value : nlohmann::json(v.error);
    if (v.ok && v.value == want) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The page script that pastes `code` into the first of the viewer's cells, as a person pasting
// it would, and gives back what the cells then read (readViewerCode).
inline std::string paste_code_js(const std::string& code) {
  return R"JS((() => {
      const cell = document.querySelector('#viewerCells input');
      const data = new DataTransfer();
      data.setData('text/plain', ')JS" +
         code + R"JS(');
      cell.focus();
      cell.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      return readViewerCode();
    })())JS";
}

// The window's page on its debugging port, once it has booted (the back end's version is shown).
inline std::unique_ptr<DevToolsPage> booted_page(std::uint16_t port) {
  using namespace std::chrono_literals;
  std::string why;
  auto page = DevToolsPage::open(port, 120s, why);
  EXPECT_TRUE(page) << why;
  if (!page) return nullptr;
  nlohmann::json last;
  EXPECT_TRUE(page_until(*page, "document.getElementById('build').textContent.startsWith('v0.2.17')", true, 120s, &last))
      << last.dump();
  return page;
}

}  // namespace kelvora::e2e
