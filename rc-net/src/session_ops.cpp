/*
 * Carries out a session's operations: sending text, input and video, applying an answer, closing,
 * waiting and reporting the link. The members are plain functions that check their preconditions
 * at the call, then hand shared pointers and owned data to a coroutine in the unnamed namespace.
 * The returned task therefore needs neither the Session nor the caller's buffers to stay alive.
 * Closing and the two waits meet in the closed flag and its notifier, where the flag has to be set
 * before the wake-up.
 */
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <rtc/candidate.h>
#include <rtc/sdp.h>
#include <runtime/select.h>

#include "peer/stack_error.h"
#include "rc-net/session.h"

namespace rc_net {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
using SharedNotify = std::shared_ptr<runtime::Notify>;

runtime::Task<runtime::Result<void>> send_text_on(std::shared_ptr<rtc::DataChannel> channel, std::string text) {
  try {
    // The view points into `text`, which the coroutine frame owns, so it stays valid while the
    // send is suspended.
    co_await channel->send(std::string_view(text));
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
  co_return runtime::Result<void>{};
}

// Being a coroutine itself, this lets a member that is not one return an early error as the same
// task type.
runtime::Task<runtime::Result<void>> failed(std::string text) { co_return runtime::error(std::move(text)); }

runtime::Task<runtime::Result<void>> apply_answer_to(std::shared_ptr<rtc::PeerConnection> pc, std::string sdp) {
  try {
    // Parsing sits inside the try so that a parse exception becomes an error result, like one from
    // setting the description.
    auto answer = rtc::SessionDescription::parse(sdp, rtc::SdpType::answer);
    co_await pc->set_remote_description(std::move(answer));
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
  co_return runtime::Result<void>{};
}

runtime::Task<runtime::Result<void>> close_parts(Flag closed, SharedNotify closed_notify,
                                                 std::shared_ptr<rtc::PeerConnection> pc) {
  // Set before the notify: a waiter that registers after the wake-up then reads true and returns
  // instead of sleeping. The old value is ignored, so a second call notifies and closes again.
  closed->exchange(true);
  closed_notify->notify_waiters();  // waiters wake before the transport is torn down
  // Without a peer connection the session still counts as closed, and its waiters have been woken.
  if (!pc) co_return runtime::Result<void>{};
  try {
    co_await pc->close();
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
  co_return runtime::Result<void>{};
}

// The flag is not read again after waking, so whoever notifies must have set it first.
runtime::Task<void> wait_flag(Flag flag, SharedNotify notify) {
  auto waiter = notify->prepare();  // registered before the flag is read, so no wake-up is missed
  if (flag->load()) co_return;
  co_await waiter.wait();
}

// Returns when either side fires without saying which, so a caller that needs to know must check
// for itself. Both waiters are registered before either flag is read.
runtime::Task<void> wait_either(Flag first, SharedNotify first_notify, Flag second, SharedNotify second_notify) {
  auto first_waiter = first_notify->prepare();
  auto second_waiter = second_notify->prepare();
  if (first->load() || second->load()) co_return;
  (void)co_await runtime::select(first_waiter.wait(), second_waiter.wait());
}

runtime::Task<std::optional<LinkInfo>> link_of(std::shared_ptr<rtc::PeerConnection> pc) {
  if (!pc) co_return std::nullopt;
  auto pair = co_await pc->selected_candidate_pair();
  if (!pair) co_return std::nullopt;
  LinkInfo info;
  info.pair = fmt::format("(local) {} <-> (remote) {}", rtc::to_string(pair->local), rtc::to_string(pair->remote));
  // The kind is read from the formatted text, so "relay" on one side is enough: a direct local
  // candidate with a relayed remote one gives Relay. Adding that word to the format string would
  // turn every link into Relay.
  info.kind = info.pair.find("relay") != std::string::npos ? LinkKind::Relay : LinkKind::Direct;
  co_return info;
}

runtime::Task<runtime::Result<void>> write_sample_to(std::shared_ptr<rtc::SampleTrack> track, rtc::Sample sample) {
  auto written = track->write_sample(sample);
  // This write reports failure through its result, of which only the message is passed on.
  if (!written) co_return runtime::error(written.error().message);
  co_return runtime::Result<void>{};
}

}  // namespace

runtime::Task<runtime::Result<void>> Session::send_input(const InputMsg& msg) const {
  auto channel = current_data_channel();
  if (!channel) return failed(channel.error());
  return send_text_on(std::move(*channel), input_msg_json(msg));
}

runtime::Task<runtime::Result<void>> Session::send_text_message(std::string_view text) const {
  auto channel = current_data_channel();
  if (!channel) return failed(channel.error());
  // The view is copied now because the caller's buffer may be gone by the time the task runs.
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

runtime::Task<void> Session::wait_channel_open() const {
  // A channel that never opens must not hold its waiter for ever once the session is over.
  return wait_either(parts_.channel_open, parts_.channel_open_notify, parts_.closed, parts_.closed_notify);
}

runtime::Task<std::optional<LinkInfo>> Session::link_kind() const { return link_of(parts_.peer_connection); }

runtime::Task<runtime::Result<void>> Session::send_video(std::span<const std::uint8_t> frame,
                                                         std::chrono::nanoseconds duration) const {
  if (!parts_.video_track) return failed("this session has no outbound video track (viewer side)");
  rtc::Sample sample;
  // The bytes are copied before the task is returned, so the caller may reuse the frame buffer at
  // once.
  sample.data.assign(frame.begin(), frame.end());
  sample.duration = duration;
  return write_sample_to(parts_.video_track, std::move(sample));
}

}  // namespace rc_net
