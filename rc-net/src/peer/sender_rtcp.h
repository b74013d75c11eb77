// The host's reader of the RTCP the viewer sends for the video sender. Every read passes through the
// interceptor chain (the transport-wide feedback interceptor among them); each picture-loss indication
// raises a keyframe request.
#pragma once

#include <atomic>
#include <memory>

#include <rtc/rtp_sender.h>
#include <runtime/task.h>

#include "rc-net/rx_stats.h"

namespace rc_net {

// Reads batch after batch until a read fails (the sender stopped, e.g. its connection closed), then ends
// silently. For each PLI: sets `keyframe_requested`, counts `pli_received` and prints
// "[rc-net] PLI received (total {}) -> keyframe requested".
runtime::Task<void> read_sender_rtcp(std::shared_ptr<rtc::RtpSender> sender,
                                     std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                     std::shared_ptr<RxStats> rx_stats);

}  // namespace rc_net
