/*
 * Turns picture-loss reports from the viewer into a shared keyframe flag and a running count, for
 * as long as the sender's reads succeed.
 */
#include "peer/sender_rtcp.h"

#include <cstdio>
#include <variant>

#include <fmt/core.h>

namespace rc_net {

runtime::Task<void> read_sender_rtcp(std::shared_ptr<rtc::RtpSender> sender,
                                     std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                     std::shared_ptr<RxStats> rx_stats) {
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) co_return;  // the sender can deliver nothing more
    for (const auto& packet : batch->packets) {
      if (!std::holds_alternative<rtc::PictureLossIndication>(packet)) continue;
      keyframe_requested->store(true);
      // fetch_add returns the value before the addition, so one is added to make the printed total
      // include this PLI.
      const auto total = rx_stats->pli_received.fetch_add(1) + 1;
      fmt::print(stderr, "[rc-net] PLI received (total {}) -> keyframe requested\n", total);
    }
  }
}

}  // namespace rc_net
