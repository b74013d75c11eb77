// The preferences reader: preferences it accepts are written as the file's text and as the page's
// reply, and both read back equal.
#include <desktop/app/prefs.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto prefs = kelvora::parse_prefs(fuzz::as_text(data, size));
  if (!prefs) return 0;
  auto from_file = kelvora::parse_prefs(kelvora::prefs_to_pretty_json(*prefs));
  FUZZ_CHECK(from_file && *from_file == *prefs);
  auto from_reply = kelvora::parse_prefs(kelvora::prefs_to_compact_json(*prefs));
  FUZZ_CHECK(from_reply && *from_reply == *prefs);
  return 0;
}
