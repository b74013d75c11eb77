// DCEP: a DATA_CHANNEL_OPEN the reader accepts is written again and reads back the same.
#include "dcep.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = fuzz::as_bytes(data, size);
  (void)rtc::internal::is_dcep_ack(message);
  // Most random input is refused here, which is a valid outcome; only accepted messages go on to
  // the round trip.
  auto open = rtc::internal::decode_dcep_open(message);
  if (!open) return 0;
  (void)open->ordered();
  (void)open->max_retransmits();
  (void)open->max_packet_life_time_ms();
  auto again = rtc::internal::decode_dcep_open(rtc::internal::encode_dcep_open(*open));
  FUZZ_CHECK(again.has_value());
  // Compares decoded fields rather than bytes, so the encoder need not reproduce the input
  // exactly. The check above must come first, as this one dereferences the result.
  FUZZ_CHECK(again->channel_type == open->channel_type && again->priority == open->priority &&
             again->reliability_parameter == open->reliability_parameter && again->label == open->label &&
             again->protocol == open->protocol);
  return 0;
}
