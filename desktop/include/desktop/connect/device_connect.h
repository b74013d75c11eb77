// The page's connects to one of the account's own devices through the rendezvous server.
//
// Native path: `connect_my_device_begin` sends the connect request and replies with the host's
// ICE servers and offer, the page answers with its own peer connection and hands the answer to
// `connect_my_device_answer`, which sends it and keeps the socket alive; `redial_my_device`
// repeats the request for the page's own reconnection. Canvas path: `connect_my_device` runs
// the whole flow on this program's peer connection, installs the session, starts its media and
// its link supervisor. Each flow sends the ticket of the last device connect and keeps the one
// the new connect brought.
#pragma once

#include <memory>
#include <string>

#include <rc-net/signal/device_flows.h>
#include <rc-net/signal/msg.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"
#include "desktop/viewer/viewer_supervisor.h"

namespace kelvora {

inline constexpr const char* kNoReconnectTarget = "no reconnect target (disconnected on purpose?)";

// The request shared by begin and redial: needs the account session ("sign in and complete 2FA
// first", nothing touched), raced against a fresh rendezvous cancel; on success the ticket is
// replaced and the accepted connect kept as the pending one (an earlier one is dropped).
runtime::Task<runtime::Result<rc_net::DeviceOffer>> begin_device_connect(std::shared_ptr<App> app, std::string target,
                                                                         std::string totp,
                                                                         rc_net::DeviceConnectTimings timings = {});

// begin_device_connect with `target` and `totp` trimmed of white space; on success they become
// the reconnect target.
runtime::Task<runtime::Result<rc_net::DeviceOffer>> connect_my_device_begin(std::shared_ptr<App> app,
                                                                            std::string target, std::string totp,
                                                                            rc_net::DeviceConnectTimings timings = {});

// Sends the page's answer on the pending connect's socket ("no device connect in progress" when
// none waits) and keeps the socket alive; the previous device socket's keep-alive ends.
runtime::Task<runtime::Result<void>> connect_my_device_answer(std::shared_ptr<App> app, std::string sdp,
                                                              rc_net::DeviceConnectTimings timings = {});

// Drops a pending connect and the previous device socket, then runs begin_device_connect again
// with the stored own-device target; the target is required.
runtime::Task<runtime::Result<rc_net::DeviceOffer>> redial_my_device(std::shared_ptr<App> app,
                                                                     rc_net::DeviceConnectTimings timings = {});

// The whole device flow on this program's own peer connection, then the session installed, its
// media and its link supervisor started.
runtime::Task<runtime::Result<void>> connect_my_device(std::shared_ptr<App> app, ViewerSupervisorEnv supervision,
                                                       std::string target, std::string totp,
                                                       rc_net::DeviceConnectTimings timings = {});

// One redial of an own device for the link supervisor: the stored target and code with the
// current session ("not signed in" without one) and the stored ticket.
runtime::Task<runtime::Result<RestoredSession>> redial_own_device(std::shared_ptr<App> app, ReconnectOwnDevice target,
                                                                  rc_net::DeviceConnectTimings timings = {});

}  // namespace kelvora
