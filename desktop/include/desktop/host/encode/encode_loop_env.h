// The encode loop's own environment settings, each as a reader of the raw value (none when
// unset or not valid UTF-8) and a wrapper that reads the process environment. Numbers are
// trimmed decimals with at most one leading sign; one that overflows 32 bits is invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvora {

// RC_FPS: 60 when the value is 60, else 30.
std::uint32_t fps_from_text(std::optional<std::string_view> raw);
std::uint32_t fps_from_env();

// RC_CPU_USED: -16 … 16, else -4.
std::int32_t cpu_used_from_text(std::optional<std::string_view> raw);
std::int32_t cpu_used_from_env();

// RC_KF_MAX_PCT: 0 or more, else 300.
std::int32_t kf_max_pct_from_text(std::optional<std::string_view> raw);
std::int32_t kf_max_pct_from_env();

// RC_SCREEN_CONTENT: 0 … 2, else 0.
std::int32_t screen_content_from_text(std::optional<std::string_view> raw);
std::int32_t screen_content_from_env();

}  // namespace kelvora
