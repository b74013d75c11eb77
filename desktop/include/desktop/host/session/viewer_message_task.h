// The viewer-message task of a host session: reads the session's events from its first moment
// until the session closes, the events end or the input thread is gone, and acts on each
// control message (see viewer_messages.h). Pictures and samples are the viewer side's and are
// dropped unread.
#pragma once

#include <memory>

#include <rc-net/peer_event.h>

#include <desktop/host/session/host_link.h>
#include <desktop/host/session/viewer_messages.h>
#include <runtime/task.h>

namespace kelvora {

runtime::Task<void> host_message_dispatcher(InputSender input, rc_net::PeerEventReceiver events,
                                            std::shared_ptr<HostLink> link, CaptureRes capture_res,
                                            std::shared_ptr<ViewerStats> stats, LogFn log = &log_and_print);

}  // namespace kelvora
