// What the encode loop shares with the rest of a host session: the generation counter, the
// requested capture height, the viewer's statistics, the transport's feedback queue and the
// keyframe request flag. Everything here is reached without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <desktop/app/app_state.h>
#include <desktop/ratectl/rate_control_types.h>
#include <rc-net/cc/twcc_feedback.h>

namespace kelvora {

// The viewer's last statistics report on the host, one atomic a field. Written by the host's
// viewer-message task (seq last, after the other fields of the same report), read by the
// encode loop.
struct ViewerStats {
  std::atomic<std::uint64_t> seq{0};      // reports applied so far
  std::atomic<std::uint32_t> fps_x10{0};  // frames per second received, times ten, rounded
  std::atomic<std::uint32_t> lost{0};     // packets lost over the viewer's last window
  std::atomic<std::uint32_t> jb{0};       // jitter-buffer delay per frame, ms
  std::atomic<std::uint32_t> link{0};     // 0 not reported, 1 direct, 2 relayed
  std::atomic<std::uint32_t> rtt{0};      // round-trip time, ms; 0 until reported
};

// The fields the rate control reads, loaded one by one.
ratectl::ViewerReport read_viewer_report(const ViewerStats& stats);

// The separately shared parts of a host session that the encode loop uses.
struct EncodeLoopInputs {
  SessionGen session_gen;
  std::uint64_t gen = 0;                                 // this session's generation
  CaptureRes capture_res;
  std::shared_ptr<ViewerStats> stats;
  // Also says when the first media packet went out: the fall-back for missing feedback counts
  // from the tick that first sees it.
  std::shared_ptr<rc_net::TwccFeedback> twcc_feedback;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;  // set by the session, swapped to false here
  // Sets the transport's pacing rate in bits per second; called whenever the target changes.
  // Empty: the transport is not paced.
  std::function<void(std::uint64_t bits_per_second)> pacing_rate;
};

}  // namespace kelvora
