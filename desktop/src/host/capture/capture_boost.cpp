// The host's one-time priority raise before it starts capturing and encoding.
#include <fmt/format.h>

#include <desktop/host/capture/capture.h>
#include <desktop/platform/priority.h>

namespace kelvora {

std::string_view priority_class_name(std::uint32_t priority_class) {
  switch (priority_class) {
    case 0x20: return "Normal";
    case 0x40: return "Idle";
    case 0x80: return "High";
    case 0x100: return "Realtime";
    case 0x4000: return "BelowNormal";
    case 0x8000: return "AboveNormal";
    default: return "?";
  }
}

void host_boost(const LogFn& log) {
  const bool raised = platform::raise_process_priority();
  const std::string_view now = priority_class_name(platform::process_priority_class());
  // Linux has no per-process power throttling to opt out of, so nothing is done for it and the
  // line says so.
  log(fmt::format("[capture] host boost: priority {} (now {}), EcoQoS opt-out {}", raised ? "-> AboveNormal" : "FAILED",
                  now, "not applicable (no power throttling control on Linux)"));
}

}  // namespace kelvora
