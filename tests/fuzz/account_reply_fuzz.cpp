// The account server's replies: the strict JSON reader and each typed reply reader. A value the
// strict reader accepts is written again and reads back equal.
#include <desktop/account/account_api.h>

#include "account/strict_json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::as_text(data, size);
  for (bool refuse_duplicates : {true, false}) {
    auto value = kelvora::detail::parse_strict_json(body, {.refuse_duplicate_members = refuse_duplicates});
    if (!value) continue;
    const std::string written = value->dump();
    auto again = kelvora::detail::parse_strict_json(written, {.refuse_duplicate_members = refuse_duplicates});
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
  }
  (void)kelvora::read_reply<kelvora::LoginResp>(body);
  (void)kelvora::read_reply<kelvora::EnrollResp>(body);
  (void)kelvora::read_reply<kelvora::SessionResp>(body);
  (void)kelvora::read_reply<kelvora::DeviceEnrollResp>(body);
  (void)kelvora::read_reply<kelvora::DevicesResp>(body);
  (void)kelvora::read_reply<kelvora::ListResp>(body);
  (void)kelvora::read_reply<kelvora::AnyJson>(body);
  return 0;
}
