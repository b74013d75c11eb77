/*
 * Reads the rate-control settings from environment variables. Each setting has a function that
 * judges a given text and one that fetches the variable and passes it on, so the rules work
 * without touching the environment. Missing or unusable text gives a default instead of an error.
 */
#include "desktop/ratectl/rate_control_env.h"

#include <charconv>

#include <fmt/format.h>
#include <runtime/text.h>

namespace kelvora::ratectl {

std::optional<std::int32_t> parse_env_i32(std::string_view raw) {
  std::string_view s = runtime::trim_unicode(raw);
  // std::from_chars does not accept a leading plus, so it is removed here; the digit check then
  // refuses texts such as "+-5".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // The number must take up the whole text: "12k" leaves a rest and gives nothing, as does a value
  // beyond 32 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

Controller controller_from_text(std::optional<std::string_view> raw) {
  // The text is compared untrimmed and in these two spellings only; "Abr" selects the delay-based
  // controller.
  return raw && (*raw == "abr" || *raw == "ABR") ? Controller::LossBased : Controller::DelayBased;
}

Controller controller_from_env() {
  const auto raw = runtime::env_text("RC_CC");
  return controller_from_text(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

std::string controller_line(Controller controller, std::optional<std::string_view> raw) {
  return fmt::format("[cc] controller = {} (RC_CC={})", controller_name(controller), raw ? *raw : "unset");
}

std::int32_t relay_cap_from_text(std::optional<std::string_view> raw) {
  const auto value = raw ? parse_env_i32(*raw) : std::nullopt;
  return value && *value > 0 ? *value : kDefaultRelayCapKbps;
}

std::int32_t relay_cap_from_env() {
  const auto raw = runtime::env_text("RC_RELAY_CAP");
  return relay_cap_from_text(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

bool idle_refine_from_text(std::optional<std::string_view> raw) {
  if (!raw) return true;
  const std::string_view s = runtime::trim_unicode(*raw);
  // Refinement is on unless one of these exact lower-case words is given, so "OFF" leaves it on.
  return !(s == "0" || s == "false" || s == "off");
}

bool idle_refine_from_env() {
  const auto raw = runtime::env_text("RC_IDLE_REFINE");
  return idle_refine_from_text(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

std::int32_t rc_max_q_from_text(std::optional<std::string_view> raw) {
  const auto value = raw ? parse_env_i32(*raw) : std::nullopt;
  // Zero means no limit was set; max_q_base turns it into 63.
  return value && *value >= 2 && *value <= 63 ? *value : 0;
}

std::int32_t rc_max_q_from_env() {
  const auto raw = runtime::env_text("RC_MAX_Q");
  return rc_max_q_from_text(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

std::int32_t max_q_base(std::int32_t rc_max_q) { return rc_max_q >= 2 && rc_max_q <= 63 ? rc_max_q : 63; }

}  // namespace kelvora::ratectl
