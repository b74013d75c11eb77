/*
 * Answers a host's offer as the viewing side and produces the session setup. A new peer connection
 * is handed to a coroutine that installs the channel and track handlers, applies the offer,
 * creates the answer and leaves the rest to finish_setup. Handlers and session share the flags,
 * counters and channel slot held in SessionParts, while events flow from the handlers through a
 * bounded channel whose receiving end goes to the session.
 */
#include <exception>
#include <string>
#include <utility>

#include <rtc/sdp.h>
#include <runtime/channel.h>

#include "peer/channel_reception.h"
#include "peer/session_start.h"
#include "peer/stack_error.h"
#include "peer/video_rx_loop.h"

namespace rc_net {
namespace {

// on_data_channel wants an awaitable back; this one finishes without waiting, since adopting a
// channel is synchronous.
boost::asio::awaitable<void> done() { co_return; }

// Every channel the host opens is adopted, whatever its label: its handlers feed the session's events,
// and it becomes the channel the session sends on (an earlier one keeps its handlers and stays open).
void handle_data_channel(const std::shared_ptr<rtc::DataChannel>& channel, const PeerEventSender& peer_events,
                         const std::shared_ptr<std::atomic<bool>>& channel_open,
                         const std::shared_ptr<runtime::Notify>& channel_open_notify,
                         const std::shared_ptr<std::atomic<std::uint64_t>>& texts_received,
                         const std::shared_ptr<DataChannelSlot>& slot) {
  // Handlers are attached before the slot is filled, so a channel taken from the slot already has
  // them.
  attach_channel_handlers(*channel, peer_events, channel_open, channel_open_notify, texts_received,
                          BinaryMessages::reassemble);
  *slot->lock() = channel;
}

// Parameters are taken by value so that they live in the coroutine frame across every suspension.
runtime::Task<runtime::Result<SessionSetup>> viewer_answer_steps(std::shared_ptr<rtc::PeerConnection> pc,
                                                                 std::shared_ptr<TwccFeedback> twcc_feedback,
                                                                 std::string offer) {
  auto events = runtime::channel<PeerEvent>(peer_events_capacity);
  SessionParts parts;
  parts.peer_connection = pc;
  parts.twcc_feedback = std::move(twcc_feedback);

  // Both handlers are registered before the offer is applied, so nothing it announces can arrive
  // unobserved. The lambda copies the shared pointers, which keeps them valid after parts is moved
  // away below.
  pc->on_data_channel([events = events.first, open = parts.channel_open, notify = parts.channel_open_notify,
                       texts = parts.texts_received,
                       slot = parts.data_channel](std::shared_ptr<rtc::DataChannel> channel) {
    handle_data_channel(channel, events, open, notify, texts, slot);
    return done();
  });
  register_track_handler(pc, events.first, parts.remote_ssrc, parts.last_pli, parts.rx_stats);

  try {
    auto description = rtc::SessionDescription::parse(offer, rtc::SdpType::offer);
    co_await pc->set_remote_description(std::move(description));
    auto answer = co_await pc->create_answer();
    // Awaiting inside the try block matters: an exception from finish_setup is also turned into an
    // error result instead of leaving the coroutine.
    co_return co_await peer::finish_setup(pc, std::move(answer), std::move(parts), std::move(events.second));
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
}

}  // namespace

runtime::Task<runtime::Result<SessionSetup>> viewer_answer(std::vector<rtc::IceServer> ice_servers, std::string offer) {
  return peer::with_new_peer_connection(
      std::move(ice_servers),
      [offer = std::move(offer)](std::shared_ptr<rtc::PeerConnection> pc,
                                 std::shared_ptr<TwccFeedback> twcc_feedback) mutable {
        // The offer is moved out of the lambda, hence mutable, so a second call would no longer
        // have the offer text.
        return viewer_answer_steps(std::move(pc), std::move(twcc_feedback), std::move(offer));
      });
}

}  // namespace rc_net
