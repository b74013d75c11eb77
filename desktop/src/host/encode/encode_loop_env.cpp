// The encode loop's environment settings.
#include "desktop/host/encode/encode_loop_env.h"

#include <string>

#include <desktop/ratectl/rate_control_env.h>
#include <runtime/text.h>

namespace kelvora {
namespace {

// Turns environment text into encoder settings, with a default for a value that is missing, not a
// number or out of range. The view returned here points into the caller's string, often a
// temporary, so it has to be parsed within the same expression and not stored.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::int32_t> parsed(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  return ratectl::parse_env_i32(*raw);
}

}  // namespace

// An empty optional never equals 60, so missing text gives 30, as does "50".
std::uint32_t fps_from_text(std::optional<std::string_view> raw) { return parsed(raw) == 60 ? 60 : 30; }
std::uint32_t fps_from_env() { return fps_from_text(view(runtime::env_text("RC_FPS"))); }

std::int32_t cpu_used_from_text(std::optional<std::string_view> raw) {
  const auto v = parsed(raw);
  // Out-of-range values are not clamped: 20 gives -4, not 16.
  return v && *v >= -16 && *v <= 16 ? *v : -4;
}
std::int32_t cpu_used_from_env() { return cpu_used_from_text(view(runtime::env_text("RC_CPU_USED"))); }

std::int32_t kf_max_pct_from_text(std::optional<std::string_view> raw) {
  const auto v = parsed(raw);
  // There is a lower bound only; 0 is accepted as it stands.
  return v && *v >= 0 ? *v : 300;
}
std::int32_t kf_max_pct_from_env() { return kf_max_pct_from_text(view(runtime::env_text("RC_KF_MAX_PCT"))); }

std::int32_t screen_content_from_text(std::optional<std::string_view> raw) {
  const auto v = parsed(raw);
  return v && *v >= 0 && *v <= 2 ? *v : 0;
}
std::int32_t screen_content_from_env() {
  return screen_content_from_text(view(runtime::env_text("RC_SCREEN_CONTENT")));
}

}  // namespace kelvora
