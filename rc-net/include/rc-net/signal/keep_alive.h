// Holding a device-connect socket open after the answer.
//
// The keep-alive task owns the socket. It sends an empty ping every period (the first one period
// after it starts; a late tick is not caught up), discards whatever the server sends, and ends
// when the stop handle fires or is dropped (after sending a close message), when a ping cannot be
// sent (writing "[rc-net] device ws keepalive failed: {error}" to standard error), or when the
// server closes the socket, the stream ends or a read fails. It reports nothing else.
#pragma once

#include <chrono>

#include <runtime/oneshot.h>
#include <runtime/task.h>

#include "rc-net/signal/socket.h"

namespace rc_net {

inline constexpr std::chrono::seconds kKeepalivePeriod{25};

// The owner's end: nothing fires it; dropping it is what stops the task.
using KeepaliveStop = runtime::CancelSender;

runtime::Task<void> device_keepalive(SignalSocket socket, runtime::CancelReceiver stop,
                                     std::chrono::milliseconds period = kKeepalivePeriod);

}  // namespace rc_net
