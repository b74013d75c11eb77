/*
 * Implements the session's operations on the parts it was built from. Most methods check that the
 * part they need exists and then pass shared pointers and owned data to a free coroutine, so the
 * returned task does not depend on the Session or on the caller's buffers. The closed flag and its
 * notifier tie the rest together: an explicit close or a failed transport sets the flag and wakes
 * the waiters. Setters store the flag before they notify, and waiters register before they read
 * it.
 */
#include "rc-net/session.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <rtc/candidate.h>
#include <rtc/sdp.h>
#include <runtime/select.h>

#include "peer/stack_error.h"

namespace rc_net {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
using SharedNotify = std::shared_ptr<runtime::Notify>;

// The text is taken by value because the view given to send() must stay valid until the wait ends.
runtime::Task<runtime::Result<void>> send_text_on(std::shared_ptr<rtc::DataChannel> channel, std::string text) {
  try {
    co_await channel->send(std::string_view(text));
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
  co_return runtime::Result<void>{};
}

// Lets the methods below, which are not coroutines themselves, report an early error as a task
// like any other result.
runtime::Task<runtime::Result<void>> failed(std::string text) { co_return runtime::error(std::move(text)); }

runtime::Task<runtime::Result<void>> apply_answer_to(std::shared_ptr<rtc::PeerConnection> pc, std::string sdp) {
  try {
    // Parsing sits inside the try as well, so a malformed answer comes back as an error result and
    // not as an exception.
    auto answer = rtc::SessionDescription::parse(sdp, rtc::SdpType::answer);
    co_await pc->set_remote_description(std::move(answer));
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> close_parts(Flag closed, SharedNotify closed_notify,
                                                 std::shared_ptr<rtc::PeerConnection> pc) {
  // Because the flag is set first, on_state finds it already true when the connection reports its
  // closed state, and prints no second line. The old value is not looked at, so a repeated call
  // still goes on to close the connection.
  closed->exchange(true);
  closed_notify->notify_waiters();  // waiters wake before the transport is torn down
  if (!pc) co_return runtime::Result<void>{};
  try {
    co_await pc->close();
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
  co_return runtime::Result<void>{};
}

// Returns at once when the flag is already set. Reading the flag before registering would leave a
// moment in which a notification could pass unnoticed and the wait never end.
runtime::Task<void> wait_flag(Flag flag, SharedNotify notify) {
  auto waiter = notify->prepare();  // registered before the flag is read, so no wake-up is missed
  if (flag->load()) co_return;
  co_await waiter.wait();
}

runtime::Task<void> wait_either(Flag first, SharedNotify first_notify, Flag second, SharedNotify second_notify) {
  // Both waiters are registered before either flag is read, for the same reason as in wait_flag.
  auto first_waiter = first_notify->prepare();
  auto second_waiter = second_notify->prepare();
  if (first->load() || second->load()) co_return;
  (void)co_await runtime::select(first_waiter.wait(), second_waiter.wait());
}

// Gives nothing when there is no connection or ICE has not selected a pair.
runtime::Task<std::optional<LinkInfo>> link_of(std::shared_ptr<rtc::PeerConnection> pc) {
  if (!pc) co_return std::nullopt;
  auto pair = co_await pc->selected_candidate_pair();
  if (!pair) co_return std::nullopt;
  LinkInfo info;
  info.pair = fmt::format("(local) {} <-> (remote) {}", rtc::to_string(pair->local), rtc::to_string(pair->remote));
  // The text covers both ends, so one relayed candidate, local or remote, is enough to count the
  // link as relayed.
  info.kind = info.pair.find("relay") != std::string::npos ? LinkKind::Relay : LinkKind::Direct;
  co_return info;
}

runtime::Task<runtime::Result<void>> write_sample_to(std::shared_ptr<rtc::SampleTrack> track, rtc::Sample sample) {
  auto written = track->write_sample(sample);
  if (!written) co_return runtime::error(written.error());
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> send_pli_with(std::shared_ptr<rtc::PeerConnection> pc,
                                                   std::shared_ptr<LastPli> last_pli, std::shared_ptr<RxStats> rx_stats,
                                                   std::uint32_t ssrc) {
  // A throttled request reports success although nothing is sent. The stamp is taken before the
  // write, so a write that fails also uses up the interval.
  if (!allow_pli(*last_pli)) co_return runtime::Result<void>{};
  std::vector<rtc::RtcpPacket> packets{rtc::PictureLossIndication{0, ssrc}};
  auto written = co_await pc->write_rtcp(std::move(packets));
  if (!written) co_return std::move(written).take_error();
  const auto total = rx_stats->pli_sent.fetch_add(1) + 1;
  fmt::print(stderr, "[rc-net] keyframe requested (explicit) -> PLI sent (total {})\n", total);
  co_return runtime::Result<void>{};
}

void on_state(rtc::PeerConnectionState state, std::atomic<bool>& closed, runtime::Notify& closed_notify) {
  // Other states, such as disconnected, leave the session open because ICE may still recover from
  // them.
  if (state != rtc::PeerConnectionState::failed && state != rtc::PeerConnectionState::closed) return;
  // The swap's old value makes the line and the wake-up happen once, whoever closes first.
  if (closed.exchange(true)) return;
  fmt::print(stderr, "[rc-net] transport {} -> session closed\n", rtc::to_string(state));
  closed_notify.notify_waiters();
}

}  // namespace

Session::Session(SessionParts parts) : parts_(std::move(parts)) {}

bool Session::is_closed() const { return parts_.closed->load(); }

bool Session::channel_open() const { return parts_.channel_open->load(); }

bool Session::is_connected() const {
  // The flag comes first: after close_session has begun, the session counts as not connected even
  // if the transport still says otherwise.
  if (is_closed() || !parts_.peer_connection) return false;
  return parts_.peer_connection->connection_state() == rtc::PeerConnectionState::connected;
}

runtime::Result<std::shared_ptr<rtc::DataChannel>> Session::current_data_channel() const {
  // The pointer is copied out and the temporary guard ends with this statement, so the lock is not
  // held while a caller sends on the channel.
  std::shared_ptr<rtc::DataChannel> channel = *parts_.data_channel->lock();
  if (!channel) return runtime::error("data channel not ready");
  return channel;
}

// Only raises the flag; nothing is sent from here.
void Session::request_keyframe() const { parts_.keyframe_requested->store(true); }

RxStatsSnapshot Session::rx_stats_snapshot() const { return parts_.rx_stats->snapshot(); }

bool allow_pli(LastPli& last_pli) { return allow_pli(last_pli, runtime::Clock::now()); }

// Says whether a PLI may be sent now and, if so, records the time. Test and update happen under
// one guard, so two callers cannot both pass in the same interval. A refused call leaves the stamp
// alone and so does not lengthen the wait; with no stamp yet the first call passes.
bool allow_pli(LastPli& last_pli, runtime::Clock::time_point now) {
  auto stamp = last_pli.lock();
  if (stamp->has_value() && now - **stamp < pli_min_interval) return false;
  *stamp = now;
  return true;
}

void register_state_handler(rtc::PeerConnection& peer_connection, std::shared_ptr<std::atomic<bool>> closed,
                            std::shared_ptr<runtime::Notify> closed_notify) {
  // The callback shares ownership of the flag and the notifier, so it stays valid even if the
  // connection outlives the session.
  peer_connection.on_connection_state_change(
      [closed, closed_notify](rtc::PeerConnectionState state) { on_state(state, *closed, *closed_notify); });
  // A transport that failed before the callback was installed still ends the session: both states are
  // final, so reading the state once now catches what the callback could not have seen.
  on_state(peer_connection.connection_state(), *closed, *closed_notify);
}

runtime::Task<runtime::Result<void>> Session::send_input(const InputMsg& msg) const {
  auto channel = current_data_channel();
  if (!channel) return failed(channel.error());
  // The JSON is built before the task is returned, so msg need not outlive this call.
  return send_text_on(std::move(*channel), input_msg_json(msg));
}

runtime::Task<runtime::Result<void>> Session::send_text_message(std::string_view text) const {
  auto channel = current_data_channel();
  if (!channel) return failed(channel.error());
  // The view is copied into a string here, so the caller's text may go away while the task is
  // still running.
  return send_text_on(std::move(*channel), std::string(text));
}

runtime::Task<runtime::Result<void>> Session::apply_answer(std::string sdp) const {
  if (!parts_.peer_connection) return failed("no peer connection");
  return apply_answer_to(parts_.peer_connection, std::move(sdp));
}

runtime::Task<runtime::Result<void>> Session::close_session() const {
  return close_parts(parts_.closed, parts_.closed_notify, parts_.peer_connection);
}

runtime::Task<void> Session::wait_closed() const { return wait_flag(parts_.closed, parts_.closed_notify); }

// Returning does not mean the channel is open, since a closed session ends the wait too; a caller
// has to look at channel_open() afterwards.
runtime::Task<void> Session::wait_channel_open() const {
  // A channel that never opens must not hold its waiter for ever once the session is over.
  return wait_either(parts_.channel_open, parts_.channel_open_notify, parts_.closed, parts_.closed_notify);
}

runtime::Task<std::optional<LinkInfo>> Session::link_kind() const { return link_of(parts_.peer_connection); }

runtime::Task<runtime::Result<void>> Session::send_video(std::span<const std::uint8_t> frame,
                                                         std::chrono::nanoseconds duration) const {
  if (!parts_.video_track) return failed("this session has no outbound video track (viewer side)");
  rtc::Sample sample;
  // The frame is copied before the task is returned, so the caller may reuse its buffer straight
  // away.
  sample.data.assign(frame.begin(), frame.end());
  sample.duration = duration;
  return write_sample_to(parts_.video_track, std::move(sample));
}

runtime::Task<runtime::Result<void>> Session::send_pli() const {
  const std::uint32_t ssrc = parts_.remote_ssrc->load();
  // Zero stands for no video track seen so far; handle_remote_track stores the real SSRC when one
  // arrives.
  if (ssrc == 0) return failed("no remote video track yet");
  if (!parts_.peer_connection) return failed("no peer connection");
  return send_pli_with(parts_.peer_connection, parts_.last_pli, parts_.rx_stats, ssrc);
}

}  // namespace rc_net
