// The capture check before a host session is built.
#include <fmt/format.h>

#include <desktop/host/session/host_commands.h>
#include <desktop/platform/screen_capture.h>
#include <runtime/text.h>

namespace kelvora {

runtime::Result<void> host_capture_check() {
  if (runtime::env_text("RC_SYNTH_CAPTURE")) return {};
  const platform::CaptureSupport support = platform::capture_supported();
  if (support.supported) return {};
  return runtime::error(fmt::format("Screen capture isn't available: {}", support.reason));
}

}  // namespace kelvora
