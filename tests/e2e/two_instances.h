// What the two-instance test and the soak share: the variables of one instance and the scripts
// that act as the viewer's page through the web engine's debugging port.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kelvora::e2e {

// The variables of one instance: its own app-data folder, the rendezvous test server, and none
// of the variables that would change what is run.
inline std::map<std::string, std::string> instance_env(const std::filesystem::path& app_data,
                                                       const std::string& signal_url) {
  std::filesystem::create_directories(app_data);
  return {{"LOCALAPPDATA", app_data.string()}, {"RC_SIGNAL_URL", signal_url}, {"RC_LOG_FILE", ""},
          {"RC_DIAG", ""},         {"RC_AUTOHOST", ""},          {"RC_AUTOVIEW", ""},
          {"RC_SYNTH_CAPTURE", ""}, {"RC_FORCE_RELAY", ""},      {"RC_PLAYOUT_DELAY", ""},
          {"QTWEBENGINE_REMOTE_DEBUGGING", ""}};
}

// Listeners for the link events and a loop that pulls frames as the page's canvas does, keeping
// the newest, in window.__e2e.
inline const char* const kActAsPage = R"JS((() => {
  if (window.__e2e) return 'ready';
  const k = window.__KELVORA__;
  if (!k) return 'no bridge yet';
  const e2e = (window.__e2e = { events: [], frames: 0, latest: null, errors: 0 });
  for (const name of ['link-lost', 'link-restored', 'reconnect-needs-auth', 'reconnect-gave-up'])
    k.event.listen(name, (m) => e2e.events.push(m.event));
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    for (;;) {
      try {
        const bytes = await k.core.invoke('take_frame');
        if (bytes.byteLength > 0) {
          e2e.latest = bytes;
          e2e.frames += 1;
        } else {
          await pause(5);
        }
      } catch (e) {
        e2e.errors += 1;
        await pause(100);
      }
    }
  })();
  return 'ready';
})())JS";

// The newest frame the loop kept, base64, and forgets it; '' when none came since the last take.
inline const char* const kTakeLatest = R"JS((() => {
  const b = window.__e2e && window.__e2e.latest;
  if (!b) return '';
  window.__e2e.latest = null;
  const u = new Uint8Array(b);
  let s = '';
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
  return btoa(s);
})())JS";

}  // namespace kelvora::e2e
