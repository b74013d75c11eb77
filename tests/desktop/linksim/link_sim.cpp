#include "linksim/link_sim.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <rc-net/cc/twcc_feedback.h>
#include <rc-net/cc/twcc_feedback_interceptor.h>
#include <rc-net/cc/twcc_state.h>
#include <rc-net/session.h>
#include <rtc/header_extension.h>
#include <rtc/interceptor_io.h>
#include <rtc/nack_interceptors.h>
#include <rtc/pacing.h>
#include <rtc/rtcp_packet.h>
#include <rtc/sample_track.h>
#include <rtc/twcc_interceptors.h>
#include <rtc/vp8_packetizer.h>

#include <desktop/ratectl/loop_steps.h>
#include <desktop/ratectl/pacing_rate.h>
#include <desktop/ratectl/rate_control.h>
#include <desktop/ratectl/rate_control_env.h>

#include "interceptor/nack/nack_generator_interceptor.h"
#include "interceptor/nack/nack_responder_interceptor.h"
#include "interceptor/twcc/twcc_receiver_interceptor.h"
#include "linksim/bottleneck.h"
#include "linksim/event_queue.h"
#include "pacing/pacer.h"
#include "shaped/target_trace.h"
#include "peer/seq_gap.h"
#include "peer/video_rx_loop.h"

namespace kelvora::linksim {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kTransportCcId = 3;  // the id the session negotiated; any will do
constexpr std::uint8_t kPayloadType = 96;
constexpr std::uint32_t kMediaSsrc = 0x1234'5678;
constexpr std::uint32_t kViewerSsrc = 0x0bad'cafe;
constexpr std::uint32_t kVideoClockRate = 90000;
constexpr std::size_t kRtpHeaderSize = 12;  // the fixed header the track leaves room for in its MTU
constexpr std::uint32_t kDirectLink = 1;    // the viewer's report of its link: direct
// SRTCP adds a 4-byte index to SRTP's tag: an RTCP packet takes this much more on the link.
constexpr std::size_t kSrtcpIndexBytes = 4;

// The start of the simulated clock; the stack only ever takes differences of its times.
const Time kStart = Time{} + std::chrono::hours(1);

Ms ms_since_start(Time t) { return std::chrono::duration_cast<Ms>(t - kStart); }

// The negotiated video stream as the interceptors are bound to it on both sides.
rtc::StreamInfo video_stream() {
  rtc::StreamInfo info;
  info.id = "video";
  info.ssrc = kMediaSsrc;
  info.payload_type = kPayloadType;
  info.mime_type = "video/VP8";
  info.clock_rate = kVideoClockRate;
  info.rtp_header_extensions = {{std::string(rtc::transport_cc_extension_uri), kTransportCcId}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

std::size_t rtp_bytes(const rtc::RtpPacket& packet) {
  return packet.header.marshal_size() + packet.payload.size() + packet.padding_size;
}

// The reason and target of a "[gcc] {reason} -> {kbps} kbps ..." change line.
std::optional<Decision> change_line(std::string_view line, Ms t) {
  constexpr std::string_view prefix = "[gcc] ";
  if (!line.starts_with(prefix) || line.starts_with("[gcc] hold ")) return std::nullopt;
  const std::size_t arrow = line.find(" -> ");
  if (arrow == std::string_view::npos) return std::nullopt;
  Decision d{t, std::string(line.substr(prefix.size(), arrow - prefix.size())), true, 0};
  d.kbps = std::atoi(std::string(line.substr(arrow + 4)).c_str());
  return d;
}

class Sim {
 public:
  explicit Sim(const LinkSimConfig& config);
  LinkSimResult run();

 private:
  rtc::internal::Pacer::Options pacer_options(const LinkSimConfig& config);
  // The host.
  void tick();
  void frame_step();
  void send_frame(std::size_t bytes);
  void update_pacing();
  void wake_pacer();
  ratectl::LoopSnapshot snapshot(std::uint64_t now_ms) const;
  void emit(const ratectl::RateTexts& texts);
  void host_rtcp(const std::vector<std::uint8_t>& bytes);
  // The link.
  void forward(const rtc::RtpPacket& packet);
  void reverse(const std::vector<rtc::RtcpPacket>& packets);
  // The viewer.
  void viewer_receive(const rtc::RtpPacket& packet);
  void track_gap(std::uint16_t seq);
  void track_delivery(std::uint16_t seq);
  void every(Time first, Clock::duration period, std::function<void()> action);
  void sample();
  void log(std::string text) { result_.log.push_back({ms_since_start(events_.now()), std::move(text)}); }

  LinkSimConfig config_;
  EventQueue events_{kStart};
  Random link_random_;
  Random reverse_random_;
  Bottleneck link_;
  FrameSource source_;
  LinkSimResult result_;

  // Host: the loop's state, the send path's interceptors and the pacer.
  ratectl::RateControl rc_{ratectl::Controller::DelayBased};
  ratectl::FrameDivision division_;
  ratectl::PacingRate pacing_;
  std::uint32_t kf_base_;
  Clock::duration tick_;
  Time deadline_;
  std::uint64_t ticks_ = 0;
  std::uint64_t frame_no_ = 0;
  bool keyframe_requested_ = false;
  std::uint64_t pacing_bps_ = 0;
  rtc::Vp8Packetizer packetizer_{0x1234};
  std::uint16_t next_seq_ = 1000;
  std::uint32_t timestamp_ = 0;
  std::shared_ptr<rc_net::TwccFeedback> feedback_ = std::make_shared<rc_net::TwccFeedback>();
  std::shared_ptr<rc_net::TwccState> twcc_state_;
  std::shared_ptr<rtc::internal::NackResponderInterceptor> nack_responder_;
  std::shared_ptr<rtc::RtpWriter> chain_;
  bool pacer_wake_due_ = false;
  rtc::internal::Pacer pacer_;

  // Viewer: the stack's feedback receiver and NACK generator, and the receive loop's gap state.
  std::shared_ptr<rtc::internal::TwccReceiverInterceptor> twcc_receiver_;
  std::shared_ptr<rtc::internal::NackGeneratorInterceptor> nack_generator_;
  rc_net::LastPli last_pli_;
  rc_net::SeqGapTracker gaps_;
  std::int64_t viewer_lost_ = 0;  // the receive loop's lost count (late packets take it back)
  // The packets of the recent frames that have not all arrived yet, by the frame's index.
  struct Pending {
    std::size_t frame;
    Time tick;
    std::uint16_t first_seq;
    std::vector<bool> arrived;
    std::size_t missing;
  };
  std::deque<Pending> pending_;

  // Counts since the last sample.
  std::uint64_t sent_bytes_ = 0;
  std::uint64_t received_bytes_ = 0;
  std::uint64_t entered_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t viewer_packets_ = 0;
  std::int64_t viewer_lost_sampled_ = 0;
  std::vector<std::string> reasons_;
};

rtc::internal::Pacer::Options Sim::pacer_options(const LinkSimConfig& config) {
  rtc::internal::Pacer::Options options{.now = [this] { return events_.now(); },
                                        .log = [this](std::string_view line) { log(std::string(line)); }};
  const SendPathSettings& send = config.send;
  if (send.pacer_interval) options.interval = *send.pacer_interval;
  if (send.max_burst) options.max_burst = *send.max_burst;
  return options;
}

Sim::Sim(const LinkSimConfig& config)
    : config_(config),
      link_random_(config.seed * 0x9E37'79B9'7F4A'7C15ull + 1),
      reverse_random_(config.seed * 0xC2B2'AE3D'27D4'EB4Full + 2),
      link_(events_, Bottleneck::Settings{config.link.kbps, config.link.burst_bytes, config.link.queue,
                                          config.link.queue_bytes}),
      source_(config.source, config.seed),
      kf_base_(ratectl::keyframe_base(config.fps)),
      tick_(ratectl::tick_period(config.fps)),
      deadline_(kStart + tick_),
      pacer_([this](const rtc::RtpPacket& packet) -> rtc::RtpResult<std::size_t> {
               forward(packet);
               return rtp_bytes(packet);
             },
             pacer_options(config)) {
  const rtc::StreamInfo info = video_stream();

  // The host's chain for its video stream, in the order a packet meets it: the stack's
  // transport-wide numbering, the session's feedback interceptor, the NACK responder, the pacer.
  // The send history counts from the simulated start. The feedback interceptor stamps a packet
  // at the write from the steady clock; as the program's own clock would, the simulated one
  // stamps it again there, and the departure hook's time replaces that when it leaves the pacer.
  twcc_state_ = std::make_shared<rc_net::TwccState>();
  twcc_state_->feedback = feedback_;
  twcc_state_->start = kStart;
  nack_responder_ = std::make_shared<rtc::internal::NackResponderInterceptor>(rtc::NackResponderOptions{});
  auto to_pacer = rtc::make_rtp_writer([this](rtc::RtpPacket packet, const rtc::Attributes& attributes) {
    const bool resend = rtc::is_retransmission(attributes);
    ++(resend ? result_.totals.retransmissions : result_.totals.media_packets);
    // A resend passed the feedback interceptor only when it is numbered afresh.
    if (!resend || config_.send.resends_numbered_afresh) {
      if (auto number = packet.header.get_extension(kTransportCcId); number && number->size() >= 2)
        rc_net::twcc_record(*twcc_state_, std::uint16_t((*number)[0] << 8 | (*number)[1]),
                            rc_net::twcc_send_us(*twcc_state_, events_.now()),
                            static_cast<std::uint32_t>(packet.payload.size() + kRtpHeaderSize));
    }
    auto written = pacer_.write(std::move(packet), attributes);
    wake_pacer();
    return written;
  });
  rc_net::TwccFeedbackInterceptor feedback_interceptor(twcc_state_);
  auto numbering = rtc::TwccSequenceWriterBuilder{}.build(rtc::InterceptorContext{});
  if (config.send.resends_numbered_afresh) {
    // The responder above the numbering: a resend is numbered and recorded as any sent packet.
    chain_ = nack_responder_->bind_local_stream(
        info, numbering.value()->bind_local_stream(info, feedback_interceptor.bind_local_stream(info, to_pacer)));
  } else {
    chain_ = numbering.value()->bind_local_stream(
        info, feedback_interceptor.bind_local_stream(info, nack_responder_->bind_local_stream(info, to_pacer)));
  }
  pacer_.on_media_dropped([this] {
    ++result_.totals.pacer_drops;
    keyframe_requested_ = true;
  });

  // The viewer's receivers, on the same clock (only differences of the viewer's times count).
  // Without an executor their own timers never start: the simulation runs their rounds.
  const auto now = [this] { return events_.now(); };
  twcc_receiver_ = std::make_shared<rtc::internal::TwccReceiverInterceptor>(
      rtc::TwccReceiverOptions{.interval = config.reverse.feedback_interval, .now = now, .sender_ssrc = kViewerSsrc},
      boost::asio::any_io_executor{});
  twcc_receiver_->bind_rtcp_writer(rtc::make_rtcp_writer(
      [this](const std::vector<rtc::RtcpPacket>& packets, const rtc::Attributes&) -> rtc::RtpResult<std::size_t> {
        const ReverseSettings& r = config_.reverse;
        if (r.feedback_never || (r.feedback_stops_at && events_.now() >= kStart + *r.feedback_stops_at)) return 0;
        ++result_.totals.feedback_messages;
        reverse(packets);
        return 0;
      }));
  nack_generator_ = std::make_shared<rtc::internal::NackGeneratorInterceptor>(
      rtc::NackGeneratorOptions{.interval = config.reverse.nack_interval,
                                .sender_ssrc = kViewerSsrc,
                                .now = now},
      boost::asio::any_io_executor{});
  nack_generator_->bind_remote_stream(info, nullptr);
  nack_generator_->bind_rtcp_writer(rtc::make_rtcp_writer(
      [this](const std::vector<rtc::RtcpPacket>& packets, const rtc::Attributes&) -> rtc::RtpResult<std::size_t> {
        ++result_.totals.nacks;
        reverse(packets);
        return 0;
      }));
}

LinkSimResult Sim::run() {
  log(ratectl::controller_line(rc_.controller(), std::nullopt));
  events_.at(deadline_, [this] { tick(); });
  every(kStart + config_.reverse.feedback_phase, config_.reverse.feedback_interval,
        [this] { twcc_receiver_->send_feedback(); });
  every(kStart + config_.reverse.nack_phase, config_.reverse.nack_interval,
        [this] {
          if (config_.reverse.nacks) nack_generator_->send_nacks();
        });
  every(kStart + config_.sample_every, config_.sample_every, [this] { sample(); });
  for (const RateChange& change : config_.link.changes)
    events_.at(kStart + change.at, [this, kbps = change.kbps] { link_.set_rate(kbps); });
  events_.run_until(kStart + config_.duration);
  return std::move(result_);
}

void Sim::every(Time first, Clock::duration period, std::function<void()> action) {
  events_.at(first, [this, first, period, action] {
    action();
    every(first + period, period, action);
  });
}

// EncodeLoop::tick, from the controllers' steps on: the loop is never late here, and every tick
// finds a new captured frame (a screen that changes all the time, so refinement never starts).
void Sim::tick() {
  const std::uint64_t now_ms = static_cast<std::uint64_t>(ms_since_start(events_.now()).count());
  emit(ratectl::tick_steps(rc_, now_ms, *feedback_, [&] { return snapshot(now_ms); }));
  update_pacing();
  ++ticks_;
  if (!division_.skip(rc_.div())) {
    frame_step();
    division_.framed(rc_.div());
  }
  deadline_ += tick_;
  events_.at(deadline_, [this] { tick(); });
}

// EncodeLoop::process_frame with the encoder's stand-in: the cap, the pacing, the key-frame rule.
void Sim::frame_step() {
  emit(rc_.update_cap(config_.width, config_.height, config_.capture_height, kDirectLink,
                      ratectl::kDefaultRelayCapKbps));
  update_pacing();
  const std::int32_t bitrate = rc_.bitrate_kbps();
  const bool requested = std::exchange(keyframe_requested_, false);
  if (requested) log(fmt::format("[capture] PLI -> forcing keyframe at frame {}", frame_no_));
  const bool key = requested || frame_no_ % ratectl::keyframe_interval(kf_base_, rc_.div()) == 0;
  const std::size_t bytes = source_.next(bitrate, static_cast<double>(config_.fps) / rc_.div(), key);
  result_.frames.push_back({ms_since_start(events_.now()), bytes, key, requested, std::nullopt});
  send_frame(bytes);
  rc_.frame_encoded();
  ++frame_no_;
}

// SampleTrack::write_sample: the VP8 packetiser within the track's MTU, consecutive sequence
// numbers, the marker on the frame's last packet.
void Sim::send_frame(std::size_t bytes) {
  const std::vector<std::uint8_t> frame(bytes, 0x5a);
  auto payloads = packetizer_.packetize(frame, rtc::SampleTrack::default_mtu - kRtpHeaderSize);
  pending_.push_back(
      {result_.frames.size() - 1, events_.now(), next_seq_, std::vector<bool>(payloads.size(), false), payloads.size()});
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    rtc::RtpPacket packet;
    packet.header.marker = i + 1 == payloads.size();
    packet.header.payload_type = kPayloadType;
    packet.header.sequence_number = next_seq_++;
    packet.header.timestamp = timestamp_;
    packet.header.ssrc = kMediaSsrc;
    packet.payload = std::move(payloads[i]);
    (void)chain_->write(std::move(packet), rtc::Attributes{});
  }
  timestamp_ += kVideoClockRate * rc_.div() / config_.fps;
}

void Sim::update_pacing() {
  std::optional<std::uint64_t> bps = pacing_.update(rc_.bitrate_kbps());
  if (!bps) return;
  if (config_.send.pacing_factor)
    bps = static_cast<std::uint64_t>(*config_.send.pacing_factor * 1000.0 * rc_.bitrate_kbps());
  pacing_bps_ = *bps;
  pacer_.set_rate(*bps);
  wake_pacer();
}

// The pacer's worker: once it has work it runs a burst at the time next_run() gives, and goes on
// until the queue is empty; a write while it waits for a burst's time does not wake it earlier.
void Sim::wake_pacer() {
  if (pacer_wake_due_) return;
  const std::optional<Time> due = pacer_.next_run();
  if (!due) return;
  pacer_wake_due_ = true;
  events_.at(*due, [this] {
    pacer_wake_due_ = false;
    (void)pacer_.process(events_.now());
    wake_pacer();
  });
}

ratectl::LoopSnapshot Sim::snapshot(std::uint64_t now_ms) const {
  ratectl::LoopSnapshot s;
  s.now_ms = now_ms;
  s.fps = config_.fps;
  s.pulled = ticks_;
  s.last_width = config_.width;
  s.last_height = config_.height;
  return s;
}

void Sim::emit(const ratectl::RateTexts& texts) {
  const Ms t = ms_since_start(events_.now());
  for (const std::string& line : texts.log_lines) {
    log(line);
    if (std::optional<Decision> change = change_line(line, t)) {
      reasons_.push_back(change->reason);
      result_.decisions.push_back(std::move(*change));
    } else if (line.starts_with("[gcc] hold ")) {
      // The hold line carries no reason; the step's telemetry text does.
      Decision hold{t, "hold", false, std::atoi(line.c_str() + 11)};
      for (const std::string& text : texts.telemetry) {
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.value("ev", "") == "hold" && j.value("cc", "") == "gcc") hold.reason = j.value("reason", "");
      }
      reasons_.push_back(hold.reason);
      result_.decisions.push_back(std::move(hold));
    } else if (line.starts_with("[cc] no TWCC feedback")) {
      result_.fell_back_at = t;
    }
  }
}

// The host's RTCP reader chain: the feedback interceptor expands transport-wide feedback into the
// session's queue, the NACK responder resends, a PLI asks the loop for a key frame.
void Sim::host_rtcp(const std::vector<std::uint8_t>& bytes) {
  auto packets = rtc::parse_rtcp(bytes);
  if (!packets) return;
  for (const rtc::RtcpPacket& packet : *packets) {
    if (const auto* feedback = std::get_if<rtc::TransportLayerCc>(&packet)) {
      rc_net::twcc_publish(*feedback_, rc_net::twcc_expand(*twcc_state_, *feedback));
    } else if (const auto* nack = std::get_if<rtc::TransportLayerNack>(&packet)) {
      nack_responder_->resend(*nack);
    } else if (std::holds_alternative<rtc::PictureLossIndication>(packet)) {
      keyframe_requested_ = true;
    }
  }
}

// The pacer hands a packet to the transport: it enters the link (or is lost on the way) and, past
// the bottleneck and the delay, reaches the viewer.
void Sim::forward(const rtc::RtpPacket& packet) {
  const std::size_t size = rtp_bytes(packet);
  sent_bytes_ += size;
  ++entered_;
  ++result_.totals.link_entered;
  if (link_random_.chance(config_.link.loss)) {
    ++lost_;
    ++result_.totals.link_random_lost;
    return;
  }
  auto copy = std::make_shared<const rtc::RtpPacket>(packet);
  const bool queued = link_.enter(size + config_.link.overhead_bytes, [this, copy] {
    events_.after(config_.link.delay, [this, copy] { viewer_receive(*copy); });
  });
  if (!queued) {
    ++lost_;
    ++result_.totals.link_dropped;
  }
}

// The viewer's RTCP on its way to the host, as one compound packet per write.
void Sim::reverse(const std::vector<rtc::RtcpPacket>& packets) {
  auto bytes = rtc::marshal_rtcp(packets);
  if (!bytes || reverse_random_.chance(config_.reverse.loss)) return;
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  auto arrive = [this, shared] { events_.after(config_.link.delay, [this, shared] { host_rtcp(*shared); }); };
  if (!config_.reverse.shares_queue) {
    arrive();
    return;
  }
  (void)link_.enter(shared->size() + config_.link.overhead_bytes + kSrtcpIndexBytes, arrive);
}

void Sim::viewer_receive(const rtc::RtpPacket& packet) {
  received_bytes_ += rtp_bytes(packet);
  ++viewer_packets_;
  ++result_.totals.received;
  twcc_receiver_->record_received(kMediaSsrc, kTransportCcId, packet, events_.now());
  nack_generator_->record_received(kMediaSsrc, packet.header.sequence_number, events_.now());
  track_gap(packet.header.sequence_number);
  track_delivery(packet.header.sequence_number);
}

// A frame is delivered when the last of its packets arrived. Frames older than 10 s are given
// up (the viewer's frame assembler gave them up long before).
void Sim::track_delivery(std::uint16_t seq) {
  const Time now = events_.now();
  while (!pending_.empty() && (pending_.front().missing == 0 ||
                               ms_since_start(now) - result_.frames[pending_.front().frame].t > 10s))
    pending_.pop_front();
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    const std::uint16_t i = std::uint16_t(seq - it->first_seq);
    if (i >= it->arrived.size()) continue;
    if (!it->arrived[i]) {
      it->arrived[i] = true;
      if (--it->missing == 0)
        result_.frames[it->frame].delivery = std::chrono::duration_cast<std::chrono::microseconds>(now - it->tick);
    }
    return;
  }
}

// The video receive loop's sequence tracking (its own SeqGapTracker) and its key-frame request
// for a gap that late packets (resends) have not healed within 200 ms; the PLI always goes out
// here. The loop's other request, for packets its frame assembler gave up, follows the same
// losses later and shares the PLI throttle, so it is left out.
void Sim::track_gap(std::uint16_t seq) {
  const Time now = events_.now();
  viewer_lost_ += gaps_.observe(seq, now).lost_change;
  if (config_.reverse.gap_pli && gaps_.unhealed(rc_net::GAP_PLI_AFTER_MS, now) && rc_net::allow_pli(last_pli_, now)) {
    ++result_.totals.plis;
    log(fmt::format("[rc-net] seq gap ({} pkts) unhealed {}ms -> PLI sent", gaps_.missing(),
                    rc_net::GAP_PLI_AFTER_MS.count()));
    reverse({rtc::PictureLossIndication{0, kMediaSsrc}});
    gaps_.close();
  }
}

void Sim::sample() {
  Sample s;
  s.t = ms_since_start(events_.now());
  s.target_kbps = rc_.target_kbps();
  s.bitrate_kbps = rc_.bitrate_kbps();
  s.pacing_bps = pacing_bps_;
  s.sent_bytes = std::exchange(sent_bytes_, 0);
  s.received_bytes = std::exchange(received_bytes_, 0);
  s.link_queue_bytes = link_.queued_bytes();
  s.link_entered = std::exchange(entered_, 0);
  s.link_lost = std::exchange(lost_, 0);
  s.viewer_packets = std::exchange(viewer_packets_, 0);
  s.viewer_lost = viewer_lost_ - std::exchange(viewer_lost_sampled_, viewer_lost_);
  s.pacer_queue = pacer_.queued_packets();
  s.loss_estimate = rc_.gcc().loss;
  s.reasons = std::exchange(reasons_, {});
  s.fallen_back = rc_.fallen_back();
  result_.trace.push_back(std::move(s));
}

template <class Value>
Value fold(const std::vector<Sample>& trace, Ms from, Ms to, Value start, auto&& step) {
  Value v = start;
  for (const Sample& s : trace)
    if (s.t > from && s.t <= to) v = step(v, s);
  return v;
}

}  // namespace

double LinkSimResult::mean_target(Ms from, Ms to) const {
  const auto [sum, n] = fold(trace, from, to, std::pair<double, int>{0, 0}, [](auto v, const Sample& s) {
    return std::pair<double, int>{v.first + s.target_kbps, v.second + 1};
  });
  return n == 0 ? 0 : sum / n;
}

std::int32_t LinkSimResult::min_target(Ms from, Ms to) const {
  return fold(trace, from, to, std::numeric_limits<std::int32_t>::max(),
              [](std::int32_t v, const Sample& s) { return std::min(v, s.target_kbps); });
}

std::int32_t LinkSimResult::max_target(Ms from, Ms to) const {
  return fold(trace, from, to, std::int32_t{0}, [](std::int32_t v, const Sample& s) { return std::max(v, s.target_kbps); });
}

double LinkSimResult::link_loss_pct(Ms from, Ms to) const {
  const auto [lost, entered] = fold(trace, from, to, std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                    [](auto v, const Sample& s) {
                                      return std::pair<std::uint64_t, std::uint64_t>{v.first + s.link_lost,
                                                                                      v.second + s.link_entered};
                                    });
  return entered == 0 ? 0 : 100.0 * static_cast<double>(lost) / static_cast<double>(entered);
}

double LinkSimResult::viewer_loss_pct(Ms from, Ms to) const {
  const auto [lost, received] = fold(trace, from, to, std::pair<std::int64_t, std::int64_t>{0, 0},
                                     [](auto v, const Sample& s) {
                                       return std::pair<std::int64_t, std::int64_t>{
                                           v.first + s.viewer_lost, v.second + static_cast<std::int64_t>(s.viewer_packets)};
                                     });
  return lost + received == 0 ? 0 : 100.0 * static_cast<double>(lost) / static_cast<double>(lost + received);
}

std::size_t LinkSimResult::changes(const std::string& reason, Ms from, Ms to) const {
  return static_cast<std::size_t>(std::count_if(decisions.begin(), decisions.end(), [&](const Decision& d) {
    return d.changed && d.reason == reason && d.t > from && d.t <= to;
  }));
}

std::int32_t LinkSimResult::target_at(Ms t) const {
  std::int32_t target = 0;
  for (const Sample& s : trace)
    if (s.t <= t) target = s.target_kbps;
  return target;
}

Settling LinkSimResult::settling(Ms change, Ms end) const {
  std::vector<shaped::Sample> samples;
  for (const Sample& s : trace)
    if (s.t <= end) {
      shaped::Sample x;
      x.t = std::chrono::duration<double>(s.t).count();
      x.target_kbps = double(s.target_kbps);
      samples.push_back(x);
    }
  const shaped::Settling settled = shaped::settling(samples, std::chrono::duration<double>(change).count());
  Settling out{settled.final_kbps, std::nullopt};
  if (settled.seconds) out.after = std::chrono::round<Ms>(std::chrono::duration<double>(*settled.seconds));
  return out;
}

std::optional<Ms> LinkSimResult::reaches(std::int32_t kbps, Ms from) const {
  for (const Sample& s : trace)
    if (s.t > from && s.target_kbps >= kbps) return s.t;
  return std::nullopt;
}

std::vector<double> LinkSimResult::delivery_ms(Ms from, Ms to) const {
  std::vector<double> out;
  for (const Frame& f : frames)
    if (f.t > from && f.t <= to && f.delivery) out.push_back(static_cast<double>(f.delivery->count()) / 1000.0);
  std::sort(out.begin(), out.end());
  return out;
}

LinkSimResult run_link_sim(const LinkSimConfig& config) { return Sim(config).run(); }

}  // namespace kelvora::linksim
