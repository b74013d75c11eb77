// Small Unicode helpers over UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Removes leading and trailing characters with the Unicode White_Space property.
// The input must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// The first `count` Unicode scalar values of a valid UTF-8 string.
std::string_view utf8_prefix(std::string_view s, std::size_t count);

// The value of an environment variable when it is set and holds valid UTF-8 text.
std::optional<std::string> env_text(const char* name);

// True when the environment variable is set, whatever its bytes.
bool env_is_set(const char* name);

}  // namespace runtime
