// One live WebRTC session of either role, shared by the transport and the session tasks.
//
// Every part except the video track is a separately shared object, so that the callbacks on the peer
// connection and the tasks serving the session hold only the parts they need, never the Session itself.
// `closed` and `channel_open` only ever go from false to true; their notifications wake the waiters
// present at that moment and keep nothing for later ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <rtc/data_channel.h>
#include <rtc/peer_connection.h>
#include <rtc/sample_track.h>
#include <runtime/mutex.h>
#include <runtime/notify.h>
#include <runtime/result.h>
#include <runtime/task.h>
#include <runtime/time.h>

#include "rc-net/cc/twcc_feedback.h"
#include "rc-net/input_msg.h"
#include "rc-net/rx_stats.h"

namespace rc_net {

// The control channel of a session: the host's "rc" channel, or the last channel the host opened.
using DataChannelSlot = runtime::Mutex<std::shared_ptr<rtc::DataChannel>>;

// When this side last sent a picture-loss indication; empty before the first.
using LastPli = runtime::Mutex<std::optional<runtime::Clock::time_point>>;

// At least this long between two picture-loss indications of one session.
inline constexpr std::chrono::milliseconds pli_min_interval{500};

// The PLI throttle: allows (and stamps `now`) when no PLI was sent yet or the last one is at least
// 500 ms old. The stamp is taken at the decision, so a PLI whose write then fails still counts.
bool allow_pli(LastPli& last_pli);
bool allow_pli(LastPli& last_pli, runtime::Clock::time_point now);

// How the selected ICE candidate pair reaches the peer.
enum class LinkKind { Direct, Relay };

struct LinkInfo {
  LinkKind kind = LinkKind::Direct;
  // "(local) {} <-> (remote) {}" with each candidate as the stack writes it ("host 127.0.0.1:40000
  // udp"), so a relayed candidate on either side shows the word "relay".
  std::string pair;
};

// The parts a Session is made of. The defaults are fresh objects in their starting state.
struct SessionParts {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<DataChannelSlot> data_channel = std::make_shared<DataChannelSlot>();
  std::shared_ptr<std::atomic<bool>> channel_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Notify> channel_open_notify = std::make_shared<runtime::Notify>();
  // Text messages the peer sent on the data channel, usable or not (the host's heartbeats too).
  std::shared_ptr<std::atomic<std::uint64_t>> texts_received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> remote_ssrc = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<LastPli> last_pli = std::make_shared<LastPli>();
  std::shared_ptr<RxStats> rx_stats = std::make_shared<RxStats>();
  std::shared_ptr<TwccFeedback> twcc_feedback = std::make_shared<TwccFeedback>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Notify> closed_notify = std::make_shared<runtime::Notify>();
  std::shared_ptr<rtc::SampleTrack> video_track;  // the host's outgoing VP8 track; none on the viewer
};

// Installs the connection-state callback: "failed" or "closed" marks the session closed, prints
// "[rc-net] transport {} -> session closed" once and wakes the waiters of `closed_notify`. A connection
// that is already failed or closed when the callback is installed closes the session at once.
void register_state_handler(rtc::PeerConnection& peer_connection, std::shared_ptr<std::atomic<bool>> closed,
                            std::shared_ptr<runtime::Notify> closed_notify);

class Session {
 public:
  // Built by host_offer and viewer_answer. Without a peer connection (the default) the session has no
  // transport: it can be held, inspected and closed, and the operations that need the transport fail.
  explicit Session(SessionParts parts = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Each asynchronous operation holds its own shares of what it uses from the call on, so the Session
  // may be let go while one is pending. None has a time limit of its own.

  // The message as compact JSON, sent as one text message on the data channel. Fails with
  // "data channel not ready" while the slot is empty, else with the stack's text.
  runtime::Task<runtime::Result<void>> send_input(const InputMsg& msg) const;
  // A copy of the text, sent as one text message on the data channel.
  runtime::Task<runtime::Result<void>> send_text_message(std::string_view text) const;
  // The channel in the slot, or "data channel not ready".
  runtime::Result<std::shared_ptr<rtc::DataChannel>> current_data_channel() const;

  // The host applies the viewer's answer (the parser's or the stack's error text).
  runtime::Task<runtime::Result<void>> apply_answer(std::string sdp) const;

  // Marks the session closed, wakes the waiters of wait_closed, then closes the peer connection. May be
  // called again; every call closes the connection anew.
  runtime::Task<runtime::Result<void>> close_session() const;

  // Returns once the session is closed (at once when it already is).
  runtime::Task<void> wait_closed() const;
  // Returns once the data channel has opened, or once the session is closed, whichever comes first.
  runtime::Task<void> wait_channel_open() const;

  bool is_closed() const;
  bool channel_open() const;
  // Not closed, and the transport's state is "connected".
  bool is_connected() const;

  // Sets keyframe_requested: the host's next encoded frame is a keyframe.
  void request_keyframe() const;
  RxStatsSnapshot rx_stats_snapshot() const;
  // How many text messages have arrived on the data channel so far; a sign that the peer is
  // alive even while no video flows.
  std::uint64_t texts_received() const { return parts_.texts_received->load(); }

  // None until ICE has selected a pair; Relay when either candidate of the pair is relayed.
  runtime::Task<std::optional<LinkInfo>> link_kind() const;

  // Writes one encoded frame (copied at the call) with its duration to the host's video track. Fails
  // with "this session has no outbound video track (viewer side)" on a viewer session.
  runtime::Task<runtime::Result<void>> send_video(std::span<const std::uint8_t> frame,
                                                  std::chrono::nanoseconds duration) const;

  // The viewer's explicit picture-loss request, within the session's 500 ms throttle (a refused request
  // succeeds without sending). Fails with "no remote video track yet" before the host's track arrived,
  // or with the stack's text when the write fails; only a written PLI is counted and printed.
  runtime::Task<runtime::Result<void>> send_pli() const;

  // Shared parts for the host's encode thread and the session tasks.
  const std::shared_ptr<rtc::PeerConnection>& peer_connection() const { return parts_.peer_connection; }
  const std::shared_ptr<std::atomic<bool>>& keyframe_requested() const { return parts_.keyframe_requested; }
  const std::shared_ptr<TwccFeedback>& twcc_feedback() const { return parts_.twcc_feedback; }
  const std::shared_ptr<RxStats>& rx_stats() const { return parts_.rx_stats; }
  const std::shared_ptr<std::atomic<std::uint32_t>>& remote_ssrc() const { return parts_.remote_ssrc; }
  bool has_video_track() const { return parts_.video_track != nullptr; }

 private:
  SessionParts parts_;
};

}  // namespace rc_net
