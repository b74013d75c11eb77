// The environment settings of the host's rate control, each as a reader of the raw value
// (none when the variable is unset or not valid UTF-8) and a wrapper that reads the process
// environment.
//
// Numbers are decimal with at most one leading sign and nothing else, after removing
// surrounding white space; a value that overflows 32 bits is invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <desktop/ratectl/rate_control_types.h>

namespace kelvora::ratectl {

// A trimmed signed 32-bit decimal, or none.
std::optional<std::int32_t> parse_env_i32(std::string_view raw);

// RC_CC: exactly "abr" or "ABR" (not trimmed) selects the loss-based controller.
Controller controller_from_text(std::optional<std::string_view> raw);
Controller controller_from_env();

// "[cc] controller = {name} (RC_CC={raw value, or unset})".
std::string controller_line(Controller controller, std::optional<std::string_view> raw);

inline constexpr std::int32_t kDefaultRelayCapKbps = 5000;

// RC_RELAY_CAP: a value above 0 in kbit/s, else 5000. Read at every use.
std::int32_t relay_cap_from_text(std::optional<std::string_view> raw);
std::int32_t relay_cap_from_env();

// RC_IDLE_REFINE: "0", "false" or "off" (trimmed) switches idle refinement off.
bool idle_refine_from_text(std::optional<std::string_view> raw);
bool idle_refine_from_env();

// RC_MAX_Q: a value in 2 … 63, else 0 (none).
std::int32_t rc_max_q_from_text(std::optional<std::string_view> raw);
std::int32_t rc_max_q_from_env();

// The encoder's usual highest quantizer, to which refinement returns: RC_MAX_Q, or 63.
std::int32_t max_q_base(std::int32_t rc_max_q);

}  // namespace kelvora::ratectl
