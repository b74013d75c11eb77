// The hello, the heartbeats and the telemetry texts on their way to the viewer.
#include "desktop/host/session/control_texts.h"

#include <fmt/format.h>

#include <runtime/select.h>
#include <runtime/time.h>

#include "desktop/app/version.h"

namespace kelvora {

std::string hello_text(bool control) {
  return fmt::format(R"({{"t":"hi","ver":"{}","os":"{}","bld":"{}"{}}})", kVersion, kPlatform, kBuild,
                     control ? "" : R"(,"ctl":false)");
}

runtime::Task<void> host_control_sender(std::shared_ptr<HostLink> link, TelemetryRx telemetry,
                                        ControlSenderOptions options,
                                        std::optional<runtime::OneshotReceiver<bool>> control) {
  const auto opened = co_await runtime::select(link->wait_channel_open(), link->wait_closed());
  if (opened.index() != 0) co_return;
  bool plays_input = true;
  if (control) {
    // The input thread says so once its player has opened or failed, which takes no time worth
    // speaking of next to the channel's opening.
    auto known = co_await runtime::select(control->recv(), link->wait_closed());
    if (known.index() != 0) co_return;
    plays_input = std::get<0>(known).value_or(false);
  }
  (void)co_await link->send_text(hello_text(plays_input));
  runtime::Interval heartbeat = runtime::interval(options.heartbeat_every);
  co_await heartbeat.tick();  // the first tick is immediate: the first heartbeat comes one period later
  for (;;) {
    auto next = co_await runtime::select(telemetry.recv(), heartbeat.tick(), link->wait_closed());
    std::string text;
    if (next.index() == 0) {
      std::optional<std::string> item = std::get<0>(std::move(next));
      if (!item) co_return;  // the encode loop has returned
      text = std::move(*item);
    } else if (next.index() == 1) {
      text = std::string(kHeartbeatText);
    } else {
      co_return;
    }
    if (!co_await link->send_text(std::move(text))) co_return;
  }
}

}  // namespace kelvora
