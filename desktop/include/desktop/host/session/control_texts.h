// The host's own texts to the viewer on the data channel: a hello once the channel is open,
// a heartbeat every 5 s, and the rate control's telemetry as the encode loop hands it over.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <desktop/host/session/host_link.h>
#include <desktop/host/encode/telemetry.h>
#include <runtime/oneshot.h>
#include <runtime/task.h>

namespace kelvora {

// {"t":"hi","ver":"<version>","os":"linux","bld":"unknown"}; when the session cannot play the
// viewer's input (the desktop allowed the picture only, or has no way to play input), with
// ,"ctl":false after "bld", which viewers that do not know the member ignore.
std::string hello_text(bool control = true);

inline constexpr std::string_view kHeartbeatText = R"({"t":"hb"})";

struct ControlSenderOptions {
  std::chrono::milliseconds heartbeat_every{5000};
};

// The task: waits for the data channel (ending when the session closes first) and, with
// `control`, for the word whether the session plays input (no word: it does not), sends the hello
// (a failure is ignored), then sends every telemetry text and a heartbeat each period until the
// session closes, a send fails, or the telemetry queue ends because the encode loop returned.
// Without `control` the hello says nothing of it. Logs nothing.
runtime::Task<void> host_control_sender(std::shared_ptr<HostLink> link, TelemetryRx telemetry,
                                        ControlSenderOptions options = {},
                                        std::optional<runtime::OneshotReceiver<bool>> control = std::nullopt);

}  // namespace kelvora
