// Glass to glass on loopback: the host's media (the encode loop, the frame queue, the video send
// task) and the viewer's media (event loop, decode thread, JPEG ladder, frame slot) of one
// process, joined by a real peer session over loopback. A synthetic 1920 × 1080 source at
// 30 fps (a third of a percent slower, see synthetic_source) stamps each frame's number into its pixels and the moment the frame is ready; the
// observers of the encode loop, the viewer's event loop and its decode thread note when the
// frame passes each stage, until its JPEG lands in the frame slot.
//
//   bench_desktop_glass_to_glass [source: text | noise | gradient, default text] [seconds, default 10]
//
// Run inside a network namespace that holds only loopback. RC_CPU_USED and the other settings
// of the encode loop apply as in the program.
//
// A frame's number is drawn as two rows of 64 × 64 blocks along the top edge: 20 bits, white for
// one and black for zero, and below them the same bits inverted; a reading whose two rows
// disagree is not counted. The encoded packet is matched to the received one by its bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include <desktop/host/capture/capture.h>
#include <desktop/host/session/host_media.h>
#include <desktop/viewer/viewer_media.h>
#include <rc-net/session_setup.h>
#include <runtime/runtime.h>

#include "numbered_frames.h"

namespace {

using namespace std::chrono_literals;
using namespace kelvora::bench;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kDrift{111};  // 300 frames × 111 µs ≈ one frame interval
constexpr std::chrono::seconds kWarmUp{2};  // after the first picture: the ladder and the rate settle
constexpr std::chrono::seconds kGrace{2};   // for the last frames of the window to land

// The number in a packed I420 picture of the screen, at its size or scaled down; none when the
// two rows disagree.
std::optional<std::uint64_t> read_id(std::span<const std::uint8_t> i420, std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || i420.size() < width * height) return std::nullopt;
  const auto luma = [&](std::size_t sx, std::size_t sy) {
    const std::size_t x = sx * width / kScreen.width;
    const std::size_t y = sy * height / kScreen.height;
    return i420[y * width + x];
  };
  std::uint64_t id = 0;
  for (std::size_t bit = 0; bit < kIdBits; ++bit) {
    const std::size_t cx = bit * kBlock + kBlock / 2;
    const bool one = luma(cx, kBlock / 2) >= 128;
    const bool inverse = luma(cx, kBlock + kBlock / 2) >= 128;
    if (one == inverse) return std::nullopt;
    if (one) id |= std::uint64_t{1} << bit;
  }
  return id;
}

std::size_t bytes_key(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- what the observers note ----

struct FrameTimes {
  std::optional<Clock::time_point> captured, started, encoded, received, decoded, published;
};

class Recorder {
 public:
  void captured(std::uint64_t id, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    frames_[id].captured = at;
  }
  void encoded(const kelvora::EncodedFrameSeen& seen) {
    const std::optional<std::uint64_t> id = read_id(seen.i420, seen.width, seen.height);
    std::lock_guard lock(mutex_);
    FrameTimes* frame = frame_locked(id);
    if (!frame) return;
    FrameTimes& f = *frame;
    f.started = seen.started;
    if (seen.packet.empty()) return;  // dropped by the rate control
    f.encoded = seen.encoded;
    packets_[bytes_key(seen.packet)] = *id;
  }
  void received(std::span<const std::uint8_t> sample, Clock::time_point at) {
    const std::size_t key = bytes_key(sample);
    std::lock_guard lock(mutex_);
    const auto it = packets_.find(key);
    if (it == packets_.end()) return;
    FrameTimes& f = frames_[it->second];
    if (!f.received) f.received = at;
    packets_.erase(it);
  }
  void picture(const kelvora::PictureSeen& seen) {
    const std::optional<std::uint64_t> id = read_id(seen.i420, seen.width, seen.height);
    std::lock_guard lock(mutex_);
    FrameTimes* frame = frame_locked(id);
    if (!frame) return;
    FrameTimes& f = *frame;
    auto& slot = seen.stage == kelvora::PictureSeen::Stage::decoded ? f.decoded : f.published;
    if (!slot) slot = seen.at;
    if (seen.stage == kelvora::PictureSeen::Stage::published) first_published_ = true;
  }
  bool any_published() {
    std::lock_guard lock(mutex_);
    return first_published_;
  }
  std::map<std::uint64_t, FrameTimes> copy() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::uint64_t unreadable() {
    std::lock_guard lock(mutex_);
    return unreadable_;
  }

 private:
  // The times of the frame whose number a picture carries; a picture whose number cannot be
  // read is counted and gives nothing. Called with mutex_ held.
  FrameTimes* frame_locked(std::optional<std::uint64_t> id) {
    if (!id) {
      unreadable_ += 1;
      return nullptr;
    }
    return &frames_[*id];
  }

  std::mutex mutex_;
  std::map<std::uint64_t, FrameTimes> frames_;
  std::unordered_map<std::size_t, std::uint64_t> packets_;
  std::uint64_t unreadable_ = 0;
  bool first_published_ = false;
};

// ---- the synthetic source ----

// The capture run the encode loop starts: the canvas of `mode` at the screen size, numbered and
// stamped just before each frame goes into the slot. The frames come on a fixed schedule a
// little slower than the loop's tick (1/30 s + kDrift), so the source's phase against the tick
// sweeps once across the whole frame interval in 300 frames: the wait for the tick is spread
// over 0 to 33 ms, as with a screen whose refresh is not tied to the loop, instead of being
// whatever one phase the run happened to start at.
kelvora::CaptureStarter synthetic_source(std::string mode, std::shared_ptr<Recorder> recorder) {
  return [mode = std::move(mode), recorder = std::move(recorder)](kelvora::CaptureRunStart run) {
    std::thread([mode, recorder, run = std::move(run)] {
      const std::vector<std::uint8_t> canvas = kelvora::draw_synthetic_canvas(mode, kScreen);
      const auto period = std::chrono::microseconds(1'000'000 / kFps) + kDrift;
      Clock::time_point next = Clock::now();
      for (std::uint64_t k = 0; !run.stop->load() && run.session_gen->load() == run.gen; ++k) {
        std::vector<std::uint8_t> bgra = kelvora::synthetic_frame(canvas, kScreen, k);
        stamp_id(bgra, k);
        recorder->captured(k, Clock::now());
        run.slot->pulled.fetch_add(1);
        run.slot->frame.store(kelvora::CapturedFrame{kScreen.width, kScreen.height, std::move(bgra)});
        next += period;
        std::this_thread::sleep_until(next);
      }
    }).detach();
  };
}

// ---- the figures ----

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

struct Stage {
  const char* name;
  std::vector<double> ms;
};

void report(const std::map<std::uint64_t, FrameTimes>& frames, Clock::time_point from, Clock::time_point to,
            std::uint64_t unreadable) {
  std::size_t captured = 0, taken = 0, encoded = 0, received = 0, decoded = 0, landed = 0;
  std::vector<double> total, after_take;
  Stage stages[] = {{"wait for the tick", {}}, {"encode (I420 + VP8)", {}}, {"network (queue, send, loopback, assembly)", {}},
                    {"decode (queue + VP8)", {}}, {"JPEG", {}}};
  for (const auto& [id, f] : frames) {
    if (!f.captured || *f.captured < from || *f.captured >= to) continue;
    ++captured;
    if (f.started) ++taken;
    if (f.encoded) ++encoded;
    if (f.received) ++received;
    if (f.decoded) ++decoded;
    if (!f.published) continue;
    ++landed;
    total.push_back(ms(*f.published - *f.captured));
    // A landed frame went through every stage; its times are complete unless a packet was not
    // matched (then only the total counts).
    if (!f.started || !f.encoded || !f.received || !f.decoded) continue;
    after_take.push_back(ms(*f.published - *f.started));
    stages[0].ms.push_back(ms(*f.started - *f.captured));
    stages[1].ms.push_back(ms(*f.encoded - *f.started));
    stages[2].ms.push_back(ms(*f.received - *f.encoded));
    stages[3].ms.push_back(ms(*f.decoded - *f.received));
    stages[4].ms.push_back(ms(*f.published - *f.decoded));
  }
  std::printf(
      "frames captured %zu, taken by the encode loop %zu, encoded (not dropped by the rate control) %zu, received %zu, "
      "decoded %zu, landed %zu (%.0f %%)\n",
      captured, taken, encoded, received, decoded, landed, captured ? 100.0 * landed / captured : 0.0);
  if (unreadable) std::printf("pictures whose number could not be read: %llu\n", (unsigned long long)unreadable);
  std::printf("\n| stage | median ms | p99 ms | mean ms | share of the mean |\n|---|---|---|---|---|\n");
  double stage_mean_sum = 0;
  for (const Stage& s : stages) stage_mean_sum += mean(s.ms);
  for (const Stage& s : stages) {
    std::printf("| %s | %.1f | %.1f | %.1f | %.0f %% |\n", s.name, quantile(s.ms, 0.5), quantile(s.ms, 0.99),
                mean(s.ms), stage_mean_sum > 0 ? 100.0 * mean(s.ms) / stage_mean_sum : 0.0);
  }
  std::printf("| **glass to glass** | **%.1f** | **%.1f** | %.1f | |\n", quantile(total, 0.5), quantile(total, 0.99),
              mean(total));
  std::printf("| from the loop's take to the slot | %.1f | %.1f | %.1f | |\n", quantile(after_take, 0.5),
              quantile(after_take, 0.99), mean(after_take));
  std::printf("\n(%zu landed frames; the stage rows cover the %zu of them with every time noted)\n", total.size(),
              stages[0].ms.size());
}

int run(const std::string& mode, int seconds) {
  auto recorder = std::make_shared<Recorder>();
  auto log_lines = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  const kelvora::LogFn log = [log_lines](std::string_view line) {
    std::lock_guard lock(log_lines->first);
    log_lines->second.emplace_back(line);
  };

  // The runtime and the sessions are never let go: the program ends without tearing them down
  // (see main).
  runtime::Runtime& rt = *new runtime::Runtime{4};
  auto host_setup = runtime::block_on(rt, rc_net::host_offer({}));
  if (!host_setup) {
    std::fprintf(stderr, "host offer failed: %s\n", host_setup.error().c_str());
    return 1;
  }
  auto* host = new rc_net::SessionSetup(std::move(host_setup).value());
  auto viewer_setup = runtime::block_on(rt, rc_net::viewer_answer({}, host->sdp));
  if (!viewer_setup) {
    std::fprintf(stderr, "viewer answer failed: %s\n", viewer_setup.error().c_str());
    return 1;
  }
  auto* viewer = new rc_net::SessionSetup(std::move(viewer_setup).value());

  kelvora::SessionGen gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  kelvora::CaptureRes res = std::make_shared<std::atomic<std::uint32_t>>(0);  // 1080p
  kelvora::HostMediaOptions host_options;
  host_options.log = log;
  host_options.encode.start_capture = synthetic_source(mode, recorder);
  host_options.encode.boost = [](const kelvora::LogFn&) {};  // the shared machine's priorities stay as they are
  host_options.encode.diag = false;
  host_options.encode.on_encoded = [recorder](const kelvora::EncodedFrameSeen& seen) { recorder->encoded(seen); };
  host_options.video.diag = false;
  host_options.input_sink = [] { return std::unique_ptr<kelvora::InputSink>(); };
  kelvora::start_host_media(rt.executor(), gen, res, host->session, std::move(host->events), std::move(host_options));

  auto applied = runtime::block_on(rt, host->session->apply_answer(viewer->sdp));
  if (!applied) {
    std::fprintf(stderr, "apply answer failed: %s\n", applied.error().c_str());
    return 1;
  }
  kelvora::ViewerMediaOptions viewer_options;
  viewer_options.log = log;
  viewer_options.diag = false;
  viewer_options.decode.log = log;
  viewer_options.decode.diag = false;
  viewer_options.decode.on_picture = [recorder](const kelvora::PictureSeen& seen) { recorder->picture(seen); };
  viewer_options.on_sample = [recorder](std::span<const std::uint8_t> bytes, Clock::time_point at) {
    recorder->received(bytes, at);
  };
  auto started = kelvora::start_viewer_media(rt.executor(), viewer->session, std::move(viewer->events),
                                             std::make_shared<kelvora::FrameSlot>(), std::move(viewer_options));
  if (!started) {
    std::fprintf(stderr, "viewer media failed: %s\n", started.error().c_str());
    return 1;
  }

  const Clock::time_point give_up = Clock::now() + 30s;
  while (!recorder->any_published() && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  if (!recorder->any_published()) {
    std::fprintf(stderr, "no picture landed in the frame slot within 30 s\n");
    return 1;
  }
  std::this_thread::sleep_for(kWarmUp);
  const std::string load_before = load_average();
  const Clock::time_point from = Clock::now();
  const Clock::time_point to = from + std::chrono::seconds(seconds);
  std::this_thread::sleep_until(to);
  const std::string load_after = load_average();
  std::this_thread::sleep_for(kGrace);

  std::printf("source %s, %zux%zu at %u fps, %d s measured after %lld s of warm-up; load average %s -> %s\n",
              mode.c_str(), kScreen.width, kScreen.height, kFps, seconds, static_cast<long long>(kWarmUp.count()),
              load_before.c_str(), load_after.c_str());
  report(recorder->copy(), from, to, recorder->unreadable());
  std::printf("\nlog:\n");
  {
    std::lock_guard lock(log_lines->first);
    for (const std::string& line : log_lines->second) std::printf("  %s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvora::bench::glass_to_glass_main(argc, argv, run); }
