// The signalling reader: a message it accepts is written again and reads back equal.
#include <rc-net/signal/msg.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = rc_net::deserialize_msg(fuzz::as_text(data, size));
  if (!msg) return 0;
  auto written = rc_net::serialize_msg(*msg);
  if (!written) {
    std::fprintf(stderr, "an accepted message cannot be written: %s\n", written.error().c_str());
    FUZZ_CHECK(!"an accepted message can be written");
  }
  auto again = rc_net::deserialize_msg(*written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *msg);
  FUZZ_CHECK(rc_net::msg_type(*again) == rc_net::msg_type(*msg));
  return 0;
}
