// A simulation of the host's send path over a shaped link, in virtual time: no wall clock, no
// threads, one seeded random source, so a configuration and a seed give the same run every time.
//
// What runs is the program's own code; only the clock, the link and the encoder are simulated:
// - host: the encode loop's tick every 1/fps s with the rate control's steps as the loop runs
//   them (ratectl::tick_steps: the delay-based step every 100 ms over the drained transport-wide
//   records, the fall-back, the loss-based step), the cap per frame, the frame division, forced
//   key frames every kf_base / div frames and on request, the pacing rate from the target
//   (ratectl::PacingRate); each frame (sizes from FrameSource) is cut into RTP packets by the
//   VP8 packetiser and written through the stack's transport-wide numbering, the session's
//   feedback interceptor (send history, departure hook) and the NACK responder into the pacer
//   (rtc::internal::Pacer), whose bursts run at the times its worker would run them;
// - link: Bottleneck (tc's tbf), a one-way delay each way, seeded random loss, rate changes;
// - viewer: the stack's transport-wide feedback receiver (arrivals on the viewer's clock,
//   feedback at its default interval) and NACK generator, and the video receive loop's key-frame
//   request for a gap left unhealed 200 ms; their RTCP goes back marshalled, and the host reads
//   it as its feedback interceptor, NACK responder and RTCP reader do.
// Variants of the send path (SendPathSettings) run the same pieces with another pacing factor,
// pacer interval or allowance, or the NACK responder above the numbering, and those of the
// viewer's side (ReverseSettings) with another feedback interval or NACK round; the result carries
// each frame's delivery time (tick to the arrival of its last packet) and the benchmark's
// settling rule, to judge them by.
// Left out: the encoder's time (a frame reaches the track at its tick), the frame queue between
// the loop and the track (never full here), the viewer's statistics reports (so after a fall-back
// the loss-based controller keeps the target it took over), the receive loop's second key-frame
// request, for packets its frame assembler gave up (it follows the same losses later and shares
// the 500 ms PLI throttle), and any traffic but video and its RTCP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <rtc/nack_interceptors.h>
#include <rtc/twcc_interceptors.h>

#include "linksim/frame_source.h"

namespace kelvora::linksim {

using Ms = std::chrono::milliseconds;

struct RateChange {
  Ms at;
  double kbps;
};

struct LinkSettings {
  double kbps = 4000;
  std::size_t burst_bytes = 4000;          // tbf's burst: 32 kbit
  Ms queue{50};                            // tbf's latency: the queue holds rate × this + burst
  std::optional<std::size_t> queue_bytes;  // a fixed limit in place of that
  // Bytes a media packet takes on the link beyond the RTP packet: SRTP's 10-byte tag, UDP 8,
  // IPv4 20 and the loopback device's 14-byte Ethernet header, which tc counts.
  std::size_t overhead_bytes = 52;
  Ms delay{0};                             // one-way propagation delay, each way
  double loss = 0;                         // random loss of the packets entering the link
  std::vector<RateChange> changes;
};

// The viewer's RTCP on its way back (transport-wide feedback, NACKs, PLIs).
struct ReverseSettings {
  Ms feedback_interval{rtc::TwccReceiverOptions{}.interval};  // as our viewer sends it
  Ms feedback_phase{40};                // its first feedback comes this long after the start
  Ms nack_phase{70};                    // the NACK generator's first round
  Ms nack_interval{rtc::NackGeneratorOptions{}.interval};  // its rounds
  bool gap_pli = true;                  // false: no key frame asked for an unhealed gap (diagnosis)
  double loss = 0;                      // random loss of the reverse packets
  bool feedback_never = false;          // the viewer sends no transport-wide feedback at all
  bool nacks = true;                    // false: it asks for no resends
  std::optional<Ms> feedback_stops_at;  // it sends none from then on
  // The RTCP goes through the bottleneck's queue too: one tbf on loopback shapes both ways.
  bool shares_queue = false;
};

// Variants of the host's send path, to judge them against the program's own (nothing set).
struct SendPathSettings {
  std::optional<double> pacing_factor;  // the pacing rate as a multiple of the target
  std::optional<Ms> pacer_interval;     // the pacer's time between bursts
  std::optional<Ms> max_burst;          // its allowance after a pause
  // The NACK responder above the numbering and the feedback interceptor: a resend gets a
  // transport-wide number of its own and is recorded as any sent packet.
  bool resends_numbered_afresh = false;
};

struct LinkSimConfig {
  Ms duration{20000};
  std::uint64_t seed = 1;
  std::uint32_t fps = 30;
  // The frame after scaling and the capture height: 1280 × 800 at 720p, the cap 6000 kbit/s.
  std::uint64_t width = 1280;
  std::uint64_t height = 800;
  std::uint32_t capture_height = 720;
  LinkSettings link;
  ReverseSettings reverse;
  FrameSourceSettings source;
  SendPathSettings send;
  Ms sample_every{100};
};

// One trace sample: the state at `t` and the counts since the sample before.
struct Sample {
  Ms t{};
  std::int32_t target_kbps = 0;      // the rate control's target (0 before the first step)
  std::int32_t bitrate_kbps = 0;     // the encoder's bit rate: min(cap, target)
  std::uint64_t pacing_bps = 0;
  std::uint64_t sent_bytes = 0;      // RTP bytes out of the pacer (retransmissions included)
  std::uint64_t received_bytes = 0;  // RTP bytes that reached the viewer
  std::size_t link_queue_bytes = 0;
  std::uint64_t link_entered = 0;    // packets offered to the link
  std::uint64_t link_lost = 0;       // of those, dropped (queue full or random loss)
  std::uint64_t viewer_packets = 0;  // packets the viewer's receive loop read
  std::int64_t viewer_lost = 0;      // the change of its lost count (skipped numbers; a late one takes one back)
  std::size_t pacer_queue = 0;       // packets waiting in the pacer
  double loss_estimate = 0;          // the delay-based controller's smoothed loss
  std::vector<std::string> reasons;  // of the controller's decisions since the sample before
  bool fallen_back = false;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// One decision of the delay-based controller: a change line, or a hold line every 50th
// unchanged step (its reason from the step's telemetry text).
struct Decision {
  Ms t{};
  std::string reason;
  bool changed = false;
  std::int32_t kbps = 0;

  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Frame {
  Ms t{};
  std::size_t bytes = 0;
  bool key = false;
  bool requested = false;  // a key frame asked for (PLI or the pacer's drop)
  // From its tick to the arrival of the last of its packets at the viewer (a lost one's by its
  // resend); none while one is missing.
  std::optional<std::chrono::microseconds> delivery;

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct LogLine {
  Ms t{};
  std::string text;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

struct Totals {
  std::uint64_t media_packets = 0;    // first sends into the pacer
  std::uint64_t retransmissions = 0;  // resends into the pacer
  std::uint64_t link_entered = 0;     // media packets (and resends) offered to the link
  std::uint64_t link_dropped = 0;     // of those, dropped by the full queue
  std::uint64_t link_random_lost = 0; // of those, lost at random
  std::uint64_t received = 0;         // packets that reached the viewer
  std::uint64_t nacks = 0;            // NACK messages the viewer sent
  std::uint64_t plis = 0;             // PLIs the viewer sent
  std::uint64_t feedback_messages = 0;
  std::uint64_t pacer_drops = 0;      // times the pacer dropped media for its age

  friend bool operator==(const Totals&, const Totals&) = default;
};

// How the target settled after a change of the link, by the shaped-link benchmark's rule
// (shaped::settling): the final value is the mean target over the record's last 5 s; it settled
// at the first sample from which every later one stays within ±15 % of it, provided that lasts
// at least 3 s.
struct Settling {
  double final_kbps = 0;
  std::optional<Ms> after;  // from the change to that sample; none: not settled
};

struct LinkSimResult {
  std::vector<Sample> trace;
  std::vector<Decision> decisions;
  std::vector<Frame> frames;
  std::vector<LogLine> log;  // the controller's, the loop's, the pacer's and the viewer's lines
  Totals totals;
  std::optional<Ms> fell_back_at;

  friend bool operator==(const LinkSimResult&, const LinkSimResult&) = default;

  // Figures over the samples with from < t ≤ to.
  double mean_target(Ms from, Ms to) const;
  std::int32_t min_target(Ms from, Ms to) const;
  std::int32_t max_target(Ms from, Ms to) const;
  // Packets lost at the link out of those offered to it, in %.
  double link_loss_pct(Ms from, Ms to) const;
  // The viewer's lost packets out of lost + received, in %, as its receive loop counts them.
  double viewer_loss_pct(Ms from, Ms to) const;
  // Changes of the target with this reason.
  std::size_t changes(const std::string& reason, Ms from, Ms to) const;
  // The target in the last sample at or before t.
  std::int32_t target_at(Ms t) const;
  // Settling after a change at `change`, over the samples up to `end`.
  Settling settling(Ms change, Ms end) const;
  // The time of the first sample after `from` at or above kbps.
  std::optional<Ms> reaches(std::int32_t kbps, Ms from) const;
  // The delivery times (from the frame's tick to its delivery) of the frames with from < t ≤ to
  // that were delivered, in ms, ascending.
  std::vector<double> delivery_ms(Ms from, Ms to) const;
};

LinkSimResult run_link_sim(const LinkSimConfig& config);

}  // namespace kelvora::linksim
