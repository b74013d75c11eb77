// Listening on a session's data channel: its opening sets the session's channel_open flag and wakes the
// waiters; each text message is counted in texts_received and, read as an InputMsg, becomes an Input
// event; (where binary messages are taken, the viewer's side) the host's hello becomes a HostHello event
// and each binary message rebuilt from its chunks becomes a Picture event. Messages that cannot be used
// are dropped without a trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <rtc/data_channel.h>
#include <runtime/mutex.h>
#include <runtime/notify.h>
#include <runtime/task.h>

#include "peer/chunk_assembly.h"
#include "rc-net/peer_event.h"

namespace rc_net {

// The host receives only control messages; the viewer also takes binary messages (pictures).
enum class BinaryMessages { ignore, reassemble };

// Registers the open handler, then the message handler with a fresh ChunkAssembly.
void attach_channel_handlers(rtc::DataChannel& channel, PeerEventSender peer_events,
                             std::shared_ptr<std::atomic<bool>> channel_open,
                             std::shared_ptr<runtime::Notify> channel_open_notify,
                             std::shared_ptr<std::atomic<std::uint64_t>> texts_received, BinaryMessages binary);

// One received message: its event, if any, is handed to `peer_events`, waiting while the channel is
// full; an event whose receiver is gone is dropped.
runtime::Task<void> handle_channel_message(PeerEventSender peer_events,
                                           std::shared_ptr<runtime::Mutex<ChunkAssembly>> assembly,
                                           std::shared_ptr<std::atomic<std::uint64_t>> texts_received,
                                           BinaryMessages binary, rtc::DataChannelMessage message);

}  // namespace rc_net
