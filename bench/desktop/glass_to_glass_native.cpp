// Glass to glass on the page's native path, on loopback: the host's media of this process (the
// encode loop, frame queue and video send task, with the numbered synthetic source of the
// canvas-path benchmark) and headless Chromium as the viewer, answering with its own
// RTCPeerConnection as the page does (jitter-buffer target 100 ms, the page's starting value).
// In Chromium the video element's frame callback (requestVideoFrameCallback) reads each
// presented frame's number from its pixels and notes the moment of the callback; this process
// notes the moment each numbered frame went into the capture slot. Both clocks are the system's
// wall clock (Chromium's performance.timeOrigin + performance.now()).
//
//   bench_desktop_glass_to_glass_native [source: text | noise | gradient, default text] [seconds, default 10]
//
// Run inside a network namespace that holds only loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <desktop/host/capture/capture.h>
#include <desktop/host/session/host_media.h>
#include <rc-net/session_setup.h>
#include <runtime/runtime.h>

#include "numbered_frames.h"
#include "peer_connection_http.h"
#include "peer_connection_process.h"

namespace {

using namespace std::chrono_literals;
using namespace kelvora::bench;

constexpr std::chrono::microseconds kDrift{111};
constexpr std::chrono::seconds kWarmUp{2};
constexpr std::chrono::seconds kGrace{2};

// The viewer: answers the offer of the "offer" box into "answer", plays the track, and for every
// presented frame notes "<number> <callback time, Unix ms>"; the notes go to "frames" once a second.
constexpr const char* kPage = R"html(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><script src="/mailbox.js"></script><script>
const v = document.getElementById('v');
const c = document.createElement('canvas');
c.width = 1280; c.height = 96;
const g = c.getContext('2d', { willReadFrequently: true });
let notes = [];
const readId = () => {
  const vw = v.videoWidth, vh = v.videoHeight;
  if (!vw || !vh) return -1;
  g.drawImage(v, 0, 0, vw, vh * 128 / 1080, 0, 0, 1280, 96);
  const px = g.getImageData(0, 0, 1280, 96).data;
  const luma = (x, y) => { const i = (y * 1280 + x) * 4; return (px[i] + px[i + 1] + px[i + 2]) / 3; };
  let id = 0;
  for (let bit = 0; bit < 20; bit++) {
    const x = Math.round((bit * 64 + 32) * 1280 / 1920);
    const one = luma(x, Math.round(32 * 96 / 128)) >= 128;
    const inv = luma(x, Math.round(96 * 96 / 128)) >= 128;
    if (one === inv) return -1;
    if (one) id += 2 ** bit;
  }
  return id;
};
const onFrame = () => {
  const at = performance.timeOrigin + performance.now();
  notes.push(readId() + ' ' + at.toFixed(3));
  v.requestVideoFrameCallback(onFrame);
};
setInterval(() => { if (notes.length) { put('frames', notes.join('\n')); notes = []; } }, 1000);
(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.ontrack = (e) => {
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
    if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 100;
    v.requestVideoFrameCallback(onFrame);
  };
  await pc.setRemoteDescription({ type: 'offer', sdp: await take('offer') });
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') return r();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') r(); });
  });
  await put('answer', pc.localDescription.sdp);
})();
</script></body></html>)html";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Captures {
  std::mutex mutex;
  std::map<std::uint64_t, double> at;  // frame number -> Unix ms when it went into the slot
};

kelvora::CaptureStarter synthetic_source(std::string mode, std::shared_ptr<Captures> captures) {
  return [mode = std::move(mode), captures = std::move(captures)](kelvora::CaptureRunStart run) {
    std::thread([mode, captures, run = std::move(run)] {
      const std::vector<std::uint8_t> canvas = kelvora::draw_synthetic_canvas(mode, kScreen);
      const auto period = std::chrono::microseconds(1'000'000 / kFps) + kDrift;
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t k = 0; !run.stop->load() && run.session_gen->load() == run.gen; ++k) {
        std::vector<std::uint8_t> bgra = kelvora::synthetic_frame(canvas, kScreen, k);
        stamp_id(bgra, k);
        {
          std::lock_guard lock(captures->mutex);
          captures->at[k] = wall_ms();
        }
        run.slot->pulled.fetch_add(1);
        run.slot->frame.store(kelvora::CapturedFrame{kScreen.width, kScreen.height, std::move(bgra)});
        next += period;
        std::this_thread::sleep_until(next);
      }
    }).detach();
  };
}

int run(const std::string& mode, int seconds) {
  auto captures = std::make_shared<Captures>();
  runtime::Runtime& rt = *new runtime::Runtime{4};
  auto host_setup = runtime::block_on(rt, rc_net::host_offer({}));
  if (!host_setup) {
    std::fprintf(stderr, "host offer failed: %s\n", host_setup.error().c_str());
    return 1;
  }
  auto* host = new rc_net::SessionSetup(std::move(host_setup).value());

  auto* page = new rtc::testing::MailboxServer(kPage);
  const std::filesystem::path profile = std::filesystem::temp_directory_path() / ("kelvora-g2g-" + std::to_string(::getpid()));
  auto* chromium = new rtc::testing::ChildProcess(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--disable-quic", "--password-store=basic",
       "--user-data-dir=" + profile.string(), "--allow-loopback-in-peer-connection",
       "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required", page->url()},
      (profile.string() + ".log"));
  page->put("offer", host->sdp);
  const auto answer = page->take("answer", 60s);
  if (!answer) {
    std::fprintf(stderr, "Chromium gave no answer within 60 s\n");
    return 1;
  }

  kelvora::SessionGen gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  kelvora::CaptureRes res = std::make_shared<std::atomic<std::uint32_t>>(0);
  kelvora::HostMediaOptions options;
  options.log = [](std::string_view) {};
  options.encode.start_capture = synthetic_source(mode, captures);
  options.encode.boost = [](const kelvora::LogFn&) {};
  options.encode.diag = false;
  options.video.diag = false;
  options.input_sink = [] { return std::unique_ptr<kelvora::InputSink>(); };
  kelvora::start_host_media(rt.executor(), gen, res, host->session, std::move(host->events), std::move(options));
  auto applied = runtime::block_on(rt, host->session->apply_answer(*answer));
  if (!applied) {
    std::fprintf(stderr, "apply answer failed: %s\n", applied.error().c_str());
    return 1;
  }

  // Presented frames, by number (the first presentation of each).
  std::map<std::uint64_t, double> shown;
  std::size_t unreadable = 0;
  const auto drain = [&](std::chrono::milliseconds limit) {
    while (auto batch = page->take("frames", limit)) {
      std::istringstream in(*batch);
      long long id = 0;
      double at = 0;
      while (in >> id >> at) {
        if (id < 0) ++unreadable;
        else shown.emplace(static_cast<std::uint64_t>(id), at);
      }
      limit = 10ms;
    }
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (shown.empty() && std::chrono::steady_clock::now() < give_up) drain(1000ms);
  if (shown.empty()) {
    std::fprintf(stderr, "Chromium presented no readable frame within 60 s\n");
    return 1;
  }
  std::this_thread::sleep_for(kWarmUp);
  drain(10ms);
  const std::string load_before = load_average();
  const double from = wall_ms();
  const double to = from + seconds * 1000.0;
  while (wall_ms() < to) drain(500ms);
  const std::string load_after = load_average();
  const double grace_end = wall_ms() + std::chrono::duration<double, std::milli>(kGrace).count();
  while (wall_ms() < grace_end) drain(500ms);
  drain(1500ms);

  std::vector<double> glass;
  std::size_t captured = 0;
  {
    std::lock_guard lock(captures->mutex);
    for (const auto& [id, at] : captures->at) {
      if (at < from || at >= to) continue;
      ++captured;
      auto it = shown.find(id);
      if (it != shown.end()) glass.push_back(it->second - at);
    }
  }
  std::printf("native path: source %s, %zux%zu at %u fps, %d s measured after %lld s of warm-up; load average %s -> %s\n",
              mode.c_str(), kScreen.width, kScreen.height, kFps, seconds, static_cast<long long>(kWarmUp.count()),
              load_before.c_str(), load_after.c_str());
  std::printf("frames captured %zu, presented in Chromium %zu (%.0f %%); unreadable presentations %zu\n", captured, glass.size(),
              captured ? 100.0 * glass.size() / captured : 0.0, unreadable);
  std::printf("glass to glass (capture slot -> video frame callback): median %.1f ms, p99 %.1f ms, min %.1f ms\n",
              quantile(glass, 0.5), quantile(glass, 0.99), glass.empty() ? 0.0 : *std::min_element(glass.begin(), glass.end()));
  chromium->stop();
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvora::bench::glass_to_glass_main(argc, argv, run); }
