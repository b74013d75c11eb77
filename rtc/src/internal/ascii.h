#pragma once
// Case-insensitive handling of the protocol's ASCII tokens (MIME types, hash names, SDP setup roles).
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace rtc::internal {

inline char ascii_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace rtc::internal
