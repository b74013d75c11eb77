/*
 * Reloads a webview that has stopped fetching frames although new ones keep arriving. The loop
 * wakes once per period, passes the slot's two timestamps and the time of its own last attempt to
 * a decision function without side effects, and on a positive answer navigates the view to the
 * address it already has.
 */
#include "desktop/app/watchdog.h"

#include <fmt/format.h>

#include <runtime/time.h>

#include "desktop/app/log.h"

namespace kelvora {
namespace {

// A stamp ahead of now gives 0, because the unsigned difference would wrap to a huge age and pass
// for stale.
std::uint64_t age(std::uint64_t now, std::uint64_t stamp) { return now > stamp ? now - stamp : 0; }

}  // namespace

std::optional<std::uint64_t> watchdog_should_reload(std::uint64_t now, std::uint64_t pulled,
                                                    std::uint64_t last_frame, std::uint64_t last_reload) {
  // Without a first pull or a first frame there is nothing to call stalled.
  if (pulled == 0 || last_frame == 0) return std::nullopt;
  if (age(now, last_frame) >= kWatchdogFrameFreshMs) return std::nullopt;
  const std::uint64_t pull_age = age(now, pulled);
  if (pull_age <= kWatchdogPullStaleMs) return std::nullopt;
  if (age(now, last_reload) <= kWatchdogReloadSpacingMs) return std::nullopt;
  return pull_age;
}

runtime::Task<void> run_webview_watchdog(std::shared_ptr<FrameSlot> slot, WatchdogView view,
                                         std::chrono::milliseconds period,
                                         std::function<std::uint64_t()> now_ms) {
  if (!now_ms) now_ms = [] { return runtime::unix_time_ms(); };
  std::uint64_t last_reload_ms = 0;
  for (;;) {
    co_await runtime::sleep(period);
    const std::uint64_t now = now_ms();
    const auto stalled = watchdog_should_reload(now, slot->pulled_ms.load(), slot->last_frame_ms.load(),
                                                last_reload_ms);
    if (!stalled) continue;
    // Set before the attempt, so a failed reload also waits out the spacing instead of being
    // retried every period.
    last_reload_ms = now;
    log_and_print(fmt::format(
        "[watchdog] webview stopped pulling for {}s while frames flow - reloading UI (WebContent likely died)",
        *stalled / 1000));
    const std::optional<runtime::Result<std::string>> address = co_await view.address();
    if (!address) continue;
    if (!address->ok()) {
      log_and_print(fmt::format("[watchdog] webview url unavailable: {}", address->error()));
      continue;
    }
    const runtime::Result<void> reloaded = co_await view.navigate(address->value());
    if (!reloaded) log_and_print(fmt::format("[watchdog] webview reload failed: {}", reloaded.error()));
  }
}

}  // namespace kelvora
