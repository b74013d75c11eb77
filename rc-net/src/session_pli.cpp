/*
 * Asks the remote side for a fresh keyframe with an RTCP picture loss indication. The member
 * checks the SSRC and connection at the call; the coroutine then consults the shared limiter,
 * writes the packet and counts it.
 */
#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/core.h>

#include "peer/stack_error.h"
#include "rc-net/session.h"

namespace rc_net {
namespace {

runtime::Task<runtime::Result<void>> failed(std::string text) { co_return runtime::error(std::move(text)); }

runtime::Task<runtime::Result<void>> send_pli_with(std::shared_ptr<rtc::PeerConnection> pc,
                                                   std::shared_ptr<LastPli> last_pli, std::shared_ptr<RxStats> rx_stats,
                                                   std::uint32_t ssrc) {
  // A request held back by the limiter counts as success, though nothing is sent or counted.
  if (!allow_pli(*last_pli)) co_return runtime::Result<void>{};
  std::vector<rtc::RtcpPacket> packets{rtc::PictureLossIndication{0, ssrc}};
  try {
    auto written = co_await pc->write_rtcp(std::move(packets));
    if (!written) co_return runtime::error(written.error().message);
  } catch (const std::exception& e) {
    co_return stack_error(e);
  }
  // fetch_add gives the old value, so a stored 4 prints as 5. Failed writes have returned before
  // this.
  const auto total = rx_stats->pli_sent.fetch_add(1) + 1;
  fmt::print(stderr, "[rc-net] keyframe requested (explicit) -> PLI sent (total {})\n", total);
  co_return runtime::Result<void>{};
}

}  // namespace

runtime::Task<runtime::Result<void>> Session::send_pli() const {
  // Read once, so the SSRC checked against zero is the one sent.
  const std::uint32_t ssrc = parts_.remote_ssrc->load();
  if (ssrc == 0) return failed("no remote video track yet");
  if (!parts_.peer_connection) return failed("no peer connection");
  return send_pli_with(parts_.peer_connection, parts_.last_pli, parts_.rx_stats, ssrc);
}

}  // namespace rc_net
