// The SDP reader: any text either fails with std::invalid_argument or gives a description that,
// written out and read again, is the same description.
#include <stdexcept>

#include <rtc/sdp.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  rtc::sdp::Session session;
  try {
    session = rtc::sdp::parse(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  // What the negotiation asks of a description.
  for (const auto& media : session.media) {
    (void)session.attribute(media, "fingerprint");
    (void)media.attributes_named("rtpmap");
    (void)media.attributes_named("extmap");
  }
  const std::string written = rtc::sdp::serialize(session);
  rtc::sdp::Session again;
  try {
    again = rtc::sdp::parse(written);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "written description refused: %s\n", e.what());
    FUZZ_CHECK(!"a written description reads back");
  }
  FUZZ_CHECK(rtc::sdp::serialize(again) == written);
  auto description = rtc::SessionDescription::parse(text, rtc::SdpType::offer);
  FUZZ_CHECK(description.sdp() == text);
  return 0;
}
