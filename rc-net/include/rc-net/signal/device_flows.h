// Connecting to one of the account's own devices through the rendezvous server.
//
// The viewer opens a signalling socket of its own, sends one "connect" naming the target device,
// and waits until the server has relayed the host's ICE servers ("config") and SDP offer
// ("offer"); their arrival is the host's acceptance. The viewer then answers on the same socket,
// which stays open under a keep-alive task (an empty ping every `keepalive_period`) until the
// owner drops the keep-alive stop handle.
//
// Two shapes of use: `request_device_connect` then, once the caller has its answer,
// `finish_device_connect` (the page answers with its own peer connection); or `connect_device`,
// which answers with this program's own peer connection. No step is retried here. Abandoning a
// flow at any wait (cancelling the awaiting coroutine) releases what it holds, the socket and a
// half-built session included, without sending anything more.
//
// The account session token, the two-factor code and the ticket are secrets: nothing here writes
// them anywhere but into the "connect" message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <runtime/oneshot.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "rc-net/peer_event.h"
#include "rc-net/session.h"
#include "rc-net/signal/keep_alive.h"
#include "rc-net/signal/msg.h"
#include "rc-net/signal/socket.h"

namespace rc_net {

// From sending "connect" to holding both "config" and "offer".
inline constexpr std::chrono::seconds kHostAcceptWait{180};

// A device connect that the host has accepted and that waits for the viewer's answer. Move-only;
// dropping it ends the socket at once, without a close message. Nobody reads the socket in this
// state: what the server sends meanwhile stays queued.
struct PendingDeviceConnect {
  SignalSocket ws;
  std::vector<IceServer> ice_servers;  // of the last "config", in the signalling form
  std::string offer;                   // the host's SDP offer, of the last "offer"
  std::optional<std::string> ticket;   // of a "connect-result" that came before the pair
};

// What `wait_host_accept` holds when both "config" and "offer" have come.
struct HostAccept {
  std::vector<IceServer> ice_servers;
  std::string offer;
  std::optional<std::string> ticket;
};

// The whole device flow's result on this program's own peer connection.
struct DeviceConnection {
  std::shared_ptr<Session> session;
  PeerEventReceiver events;
  KeepaliveStop keepalive_stop;  // dropping it stops the keep-alive, which closes the socket
  std::optional<std::string> ticket;
};

// The waits and the keep-alive period, shortened by tests.
struct DeviceConnectTimings {
  std::chrono::milliseconds accept_wait = kHostAcceptWait;
  std::chrono::milliseconds keepalive_period = kKeepalivePeriod;
};

// Opens a socket to `url`, sends "connect" {session, device, target, totp, ticket when held} and
// waits for the host's acceptance under `accept_wait` ("timed out waiting for the host to
// accept"). A refusal ("connect-result" with `ok` false before the pair) fails with its reason
// verbatim as the whole error text; a server "error" with "signaling error: {reason}"; the
// socket's own errors pass through unchanged.
runtime::Task<runtime::Result<PendingDeviceConnect>> request_device_connect(
    std::string url, std::string session, std::string device, std::string target, std::string totp,
    std::optional<std::string> ticket, std::chrono::milliseconds accept_wait = kHostAcceptWait);

// Reads messages until both a "config" and an "offer" are held (a later one of a kind replaces
// an earlier one) and returns them with the ticket of any "connect-result" read before that
// point (a null ticket clears an earlier one). Nothing after the second of the pair is read, so
// a "connect-result" that comes last does not count. Other kinds are dropped. No clock of its own.
runtime::Task<runtime::Result<HostAccept>> wait_host_accept(SignalSocket& socket);

// Sends "answer" {sdp} on the pending socket and hands the socket to a detached keep-alive task;
// returns that task's stop handle. When the send fails, the socket is dropped without a close
// message and the send error is returned.
runtime::Task<runtime::Result<KeepaliveStop>> finish_device_connect(
    PendingDeviceConnect pending, std::string answer, std::chrono::milliseconds keepalive_period = kKeepalivePeriod);

// The whole flow: request, answer the host's offer with this program's own peer connection,
// finish. A failure after the session was made closes that session.
runtime::Task<runtime::Result<DeviceConnection>> connect_device(std::string url, std::string session,
                                                                std::string device, std::string target,
                                                                std::string totp, std::optional<std::string> ticket,
                                                                DeviceConnectTimings timings = {});

}  // namespace rc_net
