// Reading bytes as UTF-8 text with each invalid sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::detail {

// Each maximal invalid part (a byte that cannot start a sequence, or the start of a sequence
// that breaks off) becomes one U+FFFD; valid sequences are kept.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvora::detail
