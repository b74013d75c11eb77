// The control-message reader: a message it accepts is written again and reads back the same.
#include <rc-net/input_msg.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = rc_net::deserialize_input_msg(fuzz::as_text(data, size));
  if (!msg) return 0;
  const std::string written = rc_net::input_msg_json(*msg);
  auto again = rc_net::deserialize_input_msg(written);
  if (!again) {
    std::fprintf(stderr, "written message %s refused: %s\n", written.c_str(), again.error().c_str());
    FUZZ_CHECK(!"a written message reads back");
  }
  // Compared as written text: a coordinate that is not a number is written as null and reads back as
  // not a number, which never compares equal to itself.
  FUZZ_CHECK(rc_net::input_msg_json(*again) == written);
  return 0;
}
