/*
 * Checks when a stalled web view is reloaded: first the bare decision at fixed times, then the
 * loop around it, run on a real runtime with a test clock. `FakeWindow` supplies the address and
 * records navigations, while the tests move the clock and the frame stamp and poll its count.
 * `BusyWindow` withholds its answer to show that a waiting watchdog leaves the workers free. The
 * loop borrows the window and clock, so they are declared before the runtime and outlive it.
 */
#include "desktop/app/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <runtime/oneshot.h>
#include <runtime/runtime.h>
#include <runtime/spawn.h>

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// A reload needs a pull over 6000 ms old, a frame under 3000 ms old and over 60000 ms since the
// last reload; the result is the age of the pull. A pull stamp of 0 means never, not very old.
// Stamps ahead of `now` matter because unsigned subtraction would wrap: a reload at now + 1000
// would look ages past and let another through.
TEST(Watchdog, ReloadDecision) {
  constexpr std::uint64_t now = 1'000'000;
  struct Case {
    const char* what;
    std::uint64_t pulled, frame, last_reload;
    std::optional<std::uint64_t> reload_after;
  } cases[] = {
      {"never pulled", 0, now - 10, 0, std::nullopt},
      {"no frame ever", now - 7'000, 0, 0, std::nullopt},
      {"frames and pulls stopped", now - 7'000, now - 3'500, 0, std::nullopt},
      {"just stale and fresh", now - 6'001, now - 2'999, 0, 6'001},
      {"frame exactly 3000 old", now - 6'001, now - 3'000, 0, std::nullopt},
      {"pull exactly 6000 old", now - 6'000, now - 10, 0, std::nullopt},
      {"59 s after a reload", now - 7'000, now - 10, now - 59'000, std::nullopt},
      {"60 s exactly after a reload", now - 7'000, now - 10, now - 60'000, std::nullopt},
      {"just over a minute", now - 7'999, now - 10, now - 60'001, 7'999},
      {"stamps in the future", now + 50'000, now + 50'000, 0, std::nullopt},
      {"reload in the future", now - 7'000, now - 10, now + 1'000, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watchdog_should_reload(now, c.pulled, c.frame, c.last_reload), c.reload_after) << c.what;
}

// The loop against a window of the test's own and a test clock.
struct FakeWindow {
  std::mutex m;
  std::vector<std::string> navigated;
  // The outer nullopt stands for a missing window, which differs from a window whose address can't
  // be read.
  std::optional<runtime::Result<std::string>> address = runtime::Result<std::string>("app://ui/index.html");
  std::optional<std::string> navigate_error;

  WatchdogView view() {
    return {[this] { return read_address(this); }, [this](const std::string& url) { return load(this, url); }};
  }
  // Static with a pointer, so the coroutine frame holds its own copies of the arguments and
  // doesn't depend on the lambda that started it. `load` takes its url by value for the same
  // reason.
  static runtime::Task<std::optional<runtime::Result<std::string>>> read_address(FakeWindow* self) {
    std::lock_guard g(self->m);
    co_return self->address;
  }
  static runtime::Task<runtime::Result<void>> load(FakeWindow* self, std::string url) {
    std::lock_guard g(self->m);
    // Recorded before the error check, so a failed navigation counts as an attempt too.
    self->navigated.push_back(url);
    if (self->navigate_error) co_return runtime::error(*self->navigate_error);
    co_return runtime::Result<void>();
  }
  std::size_t count() {
    std::lock_guard g(m);
    return navigated.size();
  }
};

TEST(Watchdog, ReloadsOnceAMinuteWhileTheStallLasts) {
  auto slot = std::make_shared<FrameSlot>();
  std::atomic<std::uint64_t> now{100'000};
  slot->pulled_ms = 90'000;       // last pull 10 s ago
  slot->last_frame_ms = 99'900;   // frames still flow
  FakeWindow window;
  runtime::Runtime rt(2);
  runtime::spawn(rt.executor(), run_webview_watchdog(slot, window.view(), 5ms, [&] { return now.load(); }));

  for (int i = 0; i < 400 && window.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(window.count(), 1u);
  EXPECT_EQ(window.navigated[0], "app://ui/index.html") << "the page is reloaded at its own address";

  // Still stalled but within the minute: no second reload.
  std::this_thread::sleep_for(100ms);
  // The clock stands still, so the pull stays 10000 ms old and the frame 100 ms old; the
  // one-minute limit alone holds back a reload.
  EXPECT_EQ(window.count(), 1u);

  now = 160'001;  // more than 60 s after the decision
  // The frame stamp must follow the clock, or the frame would be 60101 ms old and block the
  // reload. A round that falls between the two stores just declines.
  slot->last_frame_ms = 160'000;
  for (int i = 0; i < 400 && window.count() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(window.count(), 2u);
}

TEST(Watchdog, FailuresAndAMissingWindowDoNotStopIt) {
  auto slot = std::make_shared<FrameSlot>();
  std::atomic<std::uint64_t> now{100'000};
  slot->pulled_ms = 90'000;
  slot->last_frame_ms = 99'900;
  FakeWindow window;
  window.navigate_error = "web view gone";
  runtime::Runtime rt(2);
  runtime::spawn(rt.executor(), run_webview_watchdog(slot, window.view(), 5ms, [&] { return now.load(); }));
  for (int i = 0; i < 400 && window.count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(window.count(), 1u);

  {
    std::lock_guard g(window.m);
    window.address.reset();  // the window is gone
  }
  // 70000 ms after the first attempt with a fresh frame, a reload is due again, so the missing
  // window is what prevents it.
  now = 170'000;
  slot->last_frame_ms = 169'900;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(window.count(), 1u) << "no window: nothing to navigate";

  {
    std::lock_guard g(window.m);
    window.address = runtime::Result<std::string>("app://ui/index.html");
    window.navigate_error.reset();
  }
  // Another 70000 ms on, the minute has passed whether or not the round without a window counted
  // as a reload.
  now = 240'000;
  slot->last_frame_ms = 239'900;
  for (int i = 0; i < 400 && window.count() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(window.count(), 2u) << "the task keeps running after failures";
}

}  // namespace
}  // namespace kelvora

namespace kelvora {
namespace {

// A window whose event loop has not come round to the watchdog's question yet.
struct BusyWindow {
  std::atomic<int> asked{0};
  std::optional<runtime::OneshotReceiver<int>> answer;
  WatchdogView view() {
    return {[this] { return wait(this); },
            [](const std::string&) -> runtime::Task<runtime::Result<void>> { co_return runtime::Result<void>(); }};
  }
  static runtime::Task<std::optional<runtime::Result<std::string>>> wait(BusyWindow* self) {
    ++self->asked;
    auto [tx, rx] = runtime::oneshot<int>();
    self->answer.emplace(std::move(rx));
    // Keeping the sender in the window holds the channel open, so the `recv` below stays pending.
    self->gui_pending.emplace(std::move(tx));
    std::optional<int> never = co_await self->answer->recv();
    (void)never;
    co_return std::nullopt;
  }
  std::optional<runtime::OneshotSender<int>> gui_pending;  // never sent while the test runs
};

TEST(Watchdog, WaitingForTheWindowHoldsNoWorker) {
  auto slot = std::make_shared<FrameSlot>();
  slot->pulled_ms = 90'000;
  slot->last_frame_ms = 99'900;
  BusyWindow windows[2];  // outlive the runtime, which destroys the waiting tasks first
  runtime::Runtime rt(2);
  // As many watchdogs as workers, each waiting on its window.
  for (BusyWindow& w : windows)
    runtime::spawn(rt.executor(), run_webview_watchdog(slot, w.view(), 5ms, [] { return std::uint64_t{100'000}; }));
  for (int i = 0; i < 2000 && (windows[0].asked == 0 || windows[1].asked == 0); ++i) std::this_thread::sleep_for(5ms);
  // Exactly one: the loop doesn't ask again while its first question is open, though the fixed
  // clock keeps a reload due.
  ASSERT_EQ(windows[0].asked.load(), 1);
  ASSERT_EQ(windows[1].asked.load(), 1);
  // Both wait; other work still runs.
  const int answer = runtime::block_on(rt, []() -> runtime::Task<int> { co_return 7; }());
  EXPECT_EQ(answer, 7);
}

}  // namespace
}  // namespace kelvora
