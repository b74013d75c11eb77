#pragma once
// Clocks, sleeps and periodic timers.
//
// Waits here react to per-operation cancellation (select, timeout) and then throw
// boost::system::system_error with operation_aborted.

#include "runtime/task.h"

#include <chrono>
#include <cstdint>

namespace runtime {

// The monotonic clock of every sleep, interval and deadline.
using Clock = std::chrono::steady_clock;

// Waits for `duration` (at once for zero or negative durations, still yielding once).
Task<void> sleep(Clock::duration duration);

// Waits until `deadline`.
Task<void> sleep_until(Clock::time_point deadline);

// What an interval does after a tick that came late (the task was busy past the next tick).
enum class MissedTicks {
  burst,  // deliver the missed ticks one after another without delay, then keep the schedule
  delay,  // the next tick comes one period after the late one; no catching up
};

// A timer that ticks at a fixed period. A plain value: the task that owns it awaits tick().
class Interval {
public:
  Interval(Clock::time_point first, Clock::duration period, MissedTicks missed = MissedTicks::burst);

  // Waits for the next tick and returns the time it was due.
  Task<Clock::time_point> tick();

  Clock::duration period() const noexcept { return period_; }

private:
  Clock::time_point next_;
  Clock::duration period_;
  MissedTicks missed_;
};

// An interval whose first tick is immediate. The period must be positive.
Interval interval(Clock::duration period, MissedTicks missed = MissedTicks::burst);

// An interval whose first tick is due at `first`.
Interval interval_at(Clock::time_point first, Clock::duration period, MissedTicks missed = MissedTicks::burst);

// Whole Unix milliseconds of a wall-clock time: seconds since 1970-01-01 00:00:00 UTC times
// 1,000 plus the nanoseconds of that second divided by 1,000,000, rounded down; 0 for a time
// before 1970.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point when);

// The same for the current wall-clock time.
std::uint64_t unix_time_ms();

}  // namespace runtime
