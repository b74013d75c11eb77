// Meeting a peer through the rendezvous server under a session code.
//
// Each flow opens a signalling socket of its own, says hello, waits for what the server
// relays, has the peer transport build its side of the session, sends its half of the SDP
// exchange and closes the socket with a close message. It makes one attempt; trying again is
// the caller's business. On failure, and when the caller abandons it (cancelling the awaiting
// coroutine), the flow drops its socket without a close message and releases any session it
// made, and the caller never sees that session.
//
// Each of the three waits for messages runs under `wait_limit` (a fresh limit per wait); opening
// the socket, building the offer or answer and the sends have no limit of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <rtc/configuration.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "rc-net/peer_event.h"
#include "rc-net/session.h"
#include "rc-net/signal/socket.h"

namespace rc_net {

inline constexpr std::chrono::seconds kRendezvousWait{180};

// What a successful rendezvous hands the caller: the new session and the receiving end of its
// event channel. Installing it and starting media is the caller's work.
struct MetSession {
  std::shared_ptr<Session> session;
  PeerEventReceiver events;
};

// The host side: "hello" as host, wait for "config" ("timed out waiting for signaling config"),
// offer, wait for the viewer's answer and apply it ("timed out waiting for the viewer to
// connect"). The code is sent exactly as given.
runtime::Task<runtime::Result<MetSession>> host_by_code(std::string url, std::string code,
                                                        std::chrono::milliseconds wait_limit = kRendezvousWait);

// The viewer side: "hello" as viewer, wait for "config" and the host's offer in either order
// ("timed out waiting for the host's offer"), answer.
runtime::Task<runtime::Result<MetSession>> view_by_code(std::string url, std::string code,
                                                        std::chrono::milliseconds wait_limit = kRendezvousWait);

// The waits. Each reads messages until it has what it waits for and drops every other kind;
// an "error" ends it with "signaling error: {reason}", and an error of `next_message` (an
// unreadable text, the server closing, the stream ending) ends it with that error. None keeps
// a clock of its own.

// Until a "config": its ICE servers in the peer connection's form.
runtime::Task<runtime::Result<std::vector<rtc::IceServer>>> wait_config(SignalSocket& socket);

// Until an "answer", which is applied to `session`; an error of applying it ends the wait.
runtime::Task<runtime::Result<void>> wait_and_apply_answer(SignalSocket& socket, const Session& session);

struct ConfigAndOffer {
  std::vector<rtc::IceServer> ice_servers;
  std::string offer_sdp;
};

// Until a "config" and an "offer" are both held; a later one of a kind replaces an earlier
// one while the other is still missing.
runtime::Task<runtime::Result<ConfigAndOffer>> wait_config_and_offer(SignalSocket& socket);

}  // namespace rc_net
