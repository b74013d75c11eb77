/*
 * Timed waiting for coroutines is built on one primitive, a wait until a steady-clock deadline,
 * which the relative sleep and the periodic ticks both use. An interval carries its next due time
 * from tick to tick, so its ticks must be awaited one after another. Wall-clock time serves only
 * the Unix timestamps.
 */
#include "runtime/time.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace runtime {

namespace {
// A tick more than this late counts as missed (a little scheduling jitter does not).
constexpr auto kLateTolerance = std::chrono::milliseconds(5);
}  // namespace

Task<void> sleep(Clock::duration duration) { co_await sleep_until(Clock::now() + duration); }

Task<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable_t<Executor>{});
}

Interval::Interval(Clock::time_point first, Clock::duration period, MissedTicks missed)
    : next_(first), period_(period), missed_(missed) {
  if (period <= Clock::duration::zero()) {
    throw std::invalid_argument("interval period must be positive");
  }
}

Task<Clock::time_point> Interval::tick() {
  const Clock::time_point due = next_;
  co_await sleep_until(due);
  const Clock::time_point now = Clock::now();
  if (missed_ == MissedTicks::delay && now > due + kLateTolerance) {
    // With due 1000 ms, period 100 ms and now 1030 ms, the next tick is at 1130 ms here but at
    // 1100 ms in the other branch, which keeps the original grid and lets overdue ticks complete
    // in quick succession.
    next_ = now + period_;
  } else {
    next_ = due + period_;
  }
  co_return due;
}

// The first tick is due immediately; the period applies from the second one.
Interval interval(Clock::duration period, MissedTicks missed) { return Interval(Clock::now(), period, missed); }

Interval interval_at(Clock::time_point first, Clock::duration period, MissedTicks missed) {
  return Interval(first, period, missed);
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  // A time before the epoch would wrap to a huge unsigned value, so it becomes 0.
  if (since_epoch < system_clock::duration::zero()) {
    return 0;
  }
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000u + static_cast<std::uint64_t>(nanos.count()) / 1'000'000u;
}

std::uint64_t unix_time_ms() { return unix_time_ms(std::chrono::system_clock::now()); }

}  // namespace runtime
