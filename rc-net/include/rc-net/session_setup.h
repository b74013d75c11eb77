// Setting up a peer session: the host's complete offer and the viewer's complete answer. Both gather
// every ICE candidate into the returned text (no trickle); the text is never edited.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rtc/configuration.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "rc-net/peer_event.h"
#include "rc-net/session.h"

namespace rc_net {

// What an offer or an answer hands back together: the session, the complete local SDP text and the
// receiving end of the session's PeerEvent channel.
struct SessionSetup {
  std::shared_ptr<Session> session;
  std::string sdp;
  PeerEventReceiver events;
};

// The host's half: a peer connection with the data channel "rc" and the VP8 track "video" of stream
// "rc-screen", a task that turns the viewer's PLIs into keyframe requests, and the complete offer. The
// viewer's answer is applied later with Session::apply_answer. Fails with the stack's text or
// "no local description"; a failed or abandoned set-up closes the peer connection it built.
runtime::Task<runtime::Result<SessionSetup>> host_offer(std::vector<rtc::IceServer> ice_servers);

// The viewer's half: applies the host's offer, adopts the channels the host opens and receives its
// video as Sample events, and returns the complete answer. Fails with the SDP parser's or the stack's
// text or "no local description"; a failed or abandoned set-up closes the peer connection it built.
runtime::Task<runtime::Result<SessionSetup>> viewer_answer(std::vector<rtc::IceServer> ice_servers, std::string offer);

}  // namespace rc_net
