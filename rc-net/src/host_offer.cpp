#include <exception>
#include <string>
#include <utility>

#include <rtc/sample_track.h>
#include <runtime/channel.h>
#include <runtime/spawn.h>

#include "peer/channel_reception.h"
#include "peer/sender_rtcp.h"
#include "peer/session_start.h"
#include "peer/stack_error.h"

namespace rc_net {
namespace {

runtime::Task<runtime::Result<SessionSetup>> host_offer_steps(std::shared_ptr<rtc::PeerConnection> pc,
                                                              std::shared_ptr<TwccFeedback> twcc_feedback) {
  auto events = runtime::channel<PeerEvent>(peer_events_capacity);
  SessionParts parts;
  parts.peer_connection = pc;
  parts.twcc_feedback = std::move(twcc_feedback);
  try {
    // No options: ordered and reliable. A named value, not a default argument: GCC 12 frees a
    // brace-initialised temporary argument of an awaited call twice.
    rtc::DataChannelInit defaults;
    auto channel = co_await pc->create_data_channel("rc", defaults);
    // Not negotiated yet: nothing can arrive on the channel before its handlers are in place.
    attach_channel_handlers(*channel, std::move(events.first), parts.channel_open, parts.channel_open_notify,
                            parts.texts_received, BinaryMessages::ignore);
    *parts.data_channel->lock() = channel;

    auto track = std::make_shared<rtc::SampleTrack>("video", "rc-screen", "video/VP8");
    auto sender = co_await pc->add_track(track);
    parts.video_track = std::move(track);
    runtime::spawn(pc->get_executor(), read_sender_rtcp(std::move(sender), parts.keyframe_requested, parts.rx_stats));

    auto offer = co_await pc->create_offer();
    co_return co_await peer::finish_setup(pc, std::move(offer), std::move(parts), std::move(events.second));
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
}

}  // namespace

runtime::Task<runtime::Result<SessionSetup>> host_offer(std::vector<rtc::IceServer> ice_servers) {
  return peer::with_new_peer_connection(std::move(ice_servers), host_offer_steps);
}

}  // namespace rc_net
