// Reloads the page when frames flow but the page has stopped pulling them (its content
// process died or its command channel wedged), at most once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"

namespace kelvora {

inline constexpr std::uint64_t kWatchdogFrameFreshMs = 3'000;
inline constexpr std::uint64_t kWatchdogPullStaleMs = 6'000;
inline constexpr std::uint64_t kWatchdogReloadSpacingMs = 60'000;
inline constexpr std::chrono::milliseconds kWatchdogPeriod{2'000};

// The reload decision for one check: the pull age in milliseconds when the page must be
// reloaded, none otherwise. Ages of stamps in the future count as 0.
std::optional<std::uint64_t> watchdog_should_reload(std::uint64_t now_ms, std::uint64_t pulled_ms,
                                                    std::uint64_t last_frame_ms, std::uint64_t last_reload_ms);

// The window "main" as the watchdog uses it.
struct WatchdogView {
  // The address the page shows; none when there is no such window; an error text when the
  // address cannot be read.
  std::function<runtime::Task<std::optional<runtime::Result<std::string>>>()> address;
  std::function<runtime::Task<runtime::Result<void>>(const std::string& url)> navigate;
};

// Checks every `period` for the life of the process.
runtime::Task<void> run_webview_watchdog(std::shared_ptr<FrameSlot> slot, WatchdogView view,
                                         std::chrono::milliseconds period = kWatchdogPeriod,
                                         std::function<std::uint64_t()> now_ms = {});

}  // namespace kelvora
