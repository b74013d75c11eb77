/*
 * Copies text through in one left-to-right pass: the lead byte fixes how many continuation bytes
 * must follow and the range of the first of them, and a sequence is copied only once all of it has
 * passed.
 */
#include "account/utf8_lossy.h"

namespace kelvora::detail {

std::string utf8_lossy(std::string_view s) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrower bounds shut out overlong forms, surrogates and values above U+10FFFF: ED A0
      // 80 already fails at A0.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(s[j]);
      const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (b < min || b > max) {
        complete = false;
        break;
      }
    }
    if (complete) out.append(s.substr(i, need + 1));
    else out += kReplacement;
    // On a break j stands on the offending byte, which is then read again as a possible lead: E2
    // 82 41 gives one U+FFFD, then "A".
    i = j;
  }
  return out;
}

}  // namespace kelvora::detail
