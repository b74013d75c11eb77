/*
 * A strict UTF-8 decoder underlies the validation, trimming and prefix cutting here. Validation
 * stops at the first malformed sequence, while the other two step over a bad byte as one character
 * and carry on. The views they return point into the caller's buffer, which must outlive them.
 */
#include "runtime/text.h"

#include <cstdint>
#include <cstdlib>

namespace runtime {
namespace {

// Decodes one scalar value at s[i]; returns its length in bytes, or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) { out = c; return 1; }
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  // Tested before the continuation bytes are read, so a sequence cut off by the end of the view is
  // malformed and never read past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 has well-formed continuation bytes but decodes
  // to 0, below 0x800.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-blank character
  bool seen = false;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, cp);
    bool blank = false;
    if (n == 0) n = 1;  // not expected for valid input: a stray byte counts as a character
    else blank = is_white_space(cp);
    if (!blank) {
      // begin is fixed once while end keeps moving, so inner blanks survive: " a b " gives begin 1
      // and end 4.
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view utf8_prefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  char32_t cp;
  for (std::size_t taken = 0; taken < count && i < s.size(); ++taken) {
    const std::size_t n = decode(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return s.substr(0, i);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace runtime
