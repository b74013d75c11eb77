// RTCP compound packets (reports, source descriptions, goodbye, PLI, FIR, NACK, transport-wide
// feedback): what the reader accepts is written again and reads back equal, and transport-wide
// feedback is expanded against a send history the way the host's rate control takes it.
#include <rc-net/cc/twcc_feedback.h>
#include <rc-net/cc/twcc_state.h>
#include <rtc/rtcp_packet.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packets = rtc::parse_rtcp(fuzz::as_bytes(data, size));
  if (!packets) return 0;
  for (const auto& packet : *packets) (void)rtc::destination_ssrcs(packet);
  auto written = rtc::marshal_rtcp(*packets);
  FUZZ_CHECK(written.ok());
  auto again = rtc::parse_rtcp(*written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *packets);

  for (const auto& packet : *packets) {
    const auto* feedback = std::get_if<rtc::TransportLayerCc>(&packet);
    if (!feedback) continue;
    auto state = rc_net::new_twcc_state(std::make_shared<rc_net::TwccFeedback>());
    // A history around the reported numbers, with every third packet never sent.
    for (std::uint32_t i = 0; i < 64; ++i)
      if (i % 3 != 2)
        rc_net::twcc_record(*state, static_cast<std::uint16_t>(feedback->base_sequence_number + i - 8), 1000 * i, 1200);
    auto results = rc_net::twcc_expand(*state, *feedback);
    FUZZ_CHECK(results.size() <= feedback->packet_status_count);
    for (const auto& r : results) FUZZ_CHECK(!r.received || r.arrival_us >= 0);
  }
  return 0;
}
