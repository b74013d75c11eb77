// The host's capture and encode loop: the body of a host session's encode thread.
//
// It paces itself on a fixed tick (30 or 60 a second), keeps a capture run going at the
// height the viewer asked for, and at each tick takes the newest captured frame, scales it
// down when it is wider than that height needs, converts it to I420 and encodes it as VP8 at
// the bit rate the rate control sets, handing the packet to the frame queue. Between frames it
// runs the delay-based or the loss-based controller, and on a still screen it re-encodes the
// last frame at rising quality (idle refinement). It stops by itself when the generation moves
// on, when capture fails with no earlier height to go back to, or when the encoder fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <desktop/host/capture/capture.h>
#include <desktop/host/encode/encode_loop_inputs.h>
#include <desktop/host/encode/frame_queue.h>
#include <desktop/ratectl/rate_control.h>
#include <desktop/host/encode/telemetry.h>

namespace kelvora {

// One capture run as the loop starts it.
struct CaptureRunStart {
  std::shared_ptr<CaptureSlot> slot;
  CaptureStop stop;
  SessionGen session_gen;
  std::uint64_t gen = 0;
  CaptureRes capture_res;
  std::uint32_t fps = 30;
  std::uint32_t height = 1080;
};

// Starts a capture run; it must not wait for the run to end.
using CaptureStarter = std::function<void(CaptureRunStart)>;

// The program's capture run: capture_thread on a new detached thread, reading the screen of the
// hosting session `screen` (capture_thread).
void start_capture_thread(CaptureRunStart run, platform::HostedScreen screen, LogFn log = &log_and_print);

// One encoded frame as an observer of the loop sees it, for measurements: the I420 picture that
// went into the encoder, the packet it gave (empty when the rate control dropped the frame), when
// the loop started on the captured frame (just after taking it from the slot) and when the
// encoder returned.
struct EncodedFrameSeen {
  std::span<const std::uint8_t> i420;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::span<const std::uint8_t> packet;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point encoded;
};

// What the program fixes and tests change.
struct EncodeLoopOptions {
  LogFn log = &log_and_print;
  CaptureStarter start_capture;                   // empty: start_capture_thread, nothing decided
  std::function<void(const LogFn&)> boost;        // empty: host_boost, once per process
  std::optional<bool> diag;                       // empty: diag_enabled()
  std::chrono::milliseconds stats_every{5000};    // the "[capture] pulled=" line
  std::chrono::milliseconds backoff_after{5000};  // sustained over-budget time before the back-off
  // Time without any feedback record, once the first media packet went out, before the fall-back.
  std::chrono::milliseconds fallback_after{ratectl::kFallbackAfterMs};
  // The work time of one frame (scaling, conversion and encoding, in ms) as the back-off and the
  // smoothed cost see it, given the measured one; empty: the measured time. Tests force an overrun
  // with it, since how long the real encoder takes depends on the machine and its load.
  std::function<double(double measured_ms)> frame_cost;

  // Called on the encode thread after each encode of a captured frame, before the packet is
  // queued; empty: nothing is called. Refinement passes are not reported.
  std::function<void(const EncodedFrameSeen&)> on_encoded;
};

// Runs on the calling thread until the loop stops; returns after its stop line. Returning
// releases `telemetry`, which ends the telemetry queue for its receiver.
void capture_encode_loop(EncodeLoopInputs inputs, FrameSender& sender, TelemetryTx telemetry,
                         EncodeLoopOptions options = {});

// The encode thread: builds its FrameSender over `frames` and runs the loop on a new detached
// thread; the frame queue ends for its receiver when the loop has returned.
void start_encode_thread(EncodeLoopInputs inputs, FrameTx frames, TelemetryTx telemetry,
                         EncodeLoopOptions options = {});

}  // namespace kelvora
