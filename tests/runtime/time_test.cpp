#include "runtime/time.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Task;

TEST(Time, SleepWaitsAtLeastItsDuration) {
  runtime::Runtime rt(2);
  const auto start = Clock::now();
  runtime::block_on(rt, runtime::sleep(40ms));
  EXPECT_GE(Clock::now() - start, 40ms);
}

TEST(Time, AnIntervalTicksAtOnceAndThenEveryPeriod) {
  runtime::Runtime rt(2);
  const auto start = Clock::now();
  auto dues = runtime::block_on(rt, []() -> Task<std::vector<Clock::time_point>> {
    auto ticks = runtime::interval(20ms);
    std::vector<Clock::time_point> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await ticks.tick());
    co_return out;
  }());
  EXPECT_LT(dues[0] - start, 1s);  // the first tick is immediate
  for (std::size_t i = 1; i < dues.size(); ++i) EXPECT_EQ(dues[i] - dues[i - 1], 20ms);
  EXPECT_GE(Clock::now() - start, 60ms);
}

TEST(Time, IntervalAtWaitsForItsFirstTick) {
  runtime::Runtime rt(2);
  const auto start = Clock::now();
  runtime::block_on(rt, []() -> Task<void> {
    auto ticks = runtime::interval_at(Clock::now() + 30ms, 1s);
    co_await ticks.tick();
  }());
  EXPECT_GE(Clock::now() - start, 30ms);
}

// After the task was busy past several ticks: burst delivers the missed ones at once and keeps
// the schedule; delay makes the next tick come one period after the late one. The schedule is
// checked on the due times the ticks return, which a slow machine cannot move.
TEST(Time, LateTicksBurstOrDelay) {
  runtime::Runtime rt(2);
  struct Result {
    Clock::time_point first;              // the due time of the first tick
    Clock::time_point before_late;        // just before the late tick was awaited
    Clock::time_point late;               // the due time of the late tick
    Clock::time_point late_tick_returned;
    std::vector<Clock::time_point> next;  // the due times of the ticks after the late one
    Clock::time_point after_next;         // when the first of them returned
  };
  auto run = [&](runtime::MissedTicks missed, Clock::duration period) {
    return runtime::block_on(rt, [](runtime::MissedTicks missed, Clock::duration period) -> Task<Result> {
      auto ticks = runtime::interval(period, missed);
      Result r;
      r.first = co_await ticks.tick();
      co_await runtime::sleep(period * 7 / 2);  // busy past three ticks
      r.before_late = Clock::now();
      r.late = co_await ticks.tick();
      r.late_tick_returned = Clock::now();
      r.next.push_back(co_await ticks.tick());
      r.after_next = Clock::now();
      r.next.push_back(co_await ticks.tick());
      co_return r;
    }(missed, period));
  };

  // A long period, so that "at once" can be told from "at the next tick on the schedule" (half a
  // period later) with room for a loaded machine.
  constexpr Clock::duration burst_period = 1000ms;
  const Result burst = run(runtime::MissedTicks::burst, burst_period);
  EXPECT_EQ(burst.late, burst.first + burst_period);
  EXPECT_EQ(burst.next[0], burst.first + 2 * burst_period);  // on the original schedule
  EXPECT_EQ(burst.next[1], burst.first + 3 * burst_period);
  EXPECT_LE(burst.next[1], burst.before_late) << "both were due before the late tick was taken";
  EXPECT_LT(burst.after_next - burst.late_tick_returned, burst_period / 4);  // missed tick delivered at once

  constexpr Clock::duration delay_period = 100ms;
  const Result delay = run(runtime::MissedTicks::delay, delay_period);
  EXPECT_GE(delay.late, delay.first + delay_period);
  EXPECT_GE(delay.next[0], delay.before_late + delay_period);  // no catching up
  EXPECT_GE(delay.after_next, delay.next[0]);
  EXPECT_GE(delay.next[1] - delay.next[0], delay_period);  // a late tick re-bases the schedule again
}

TEST(Time, AnIntervalNeedsAPositivePeriod) {
  EXPECT_THROW(runtime::interval(0ms), std::invalid_argument);
  EXPECT_THROW(runtime::interval(-1ms), std::invalid_argument);
}

TEST(Time, UnixMillisecondsAreWholeAndZeroBefore1970) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    long long since_epoch_ns;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {0, 0},
      {-1, 0},
      {-86'400'000'000'000LL, 0},
      {999'999, 0},
      {1'000'000, 1},
      {1'999'999'999, 1'999},
      {1'700'000'000'123'456'789LL, 1'700'000'000'123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since_epoch_ns);
    const system_clock::time_point t(std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.since_epoch_ns)));
    EXPECT_EQ(runtime::unix_time_ms(t), c.ms);
  }
  const auto before = runtime::unix_time_ms();
  const auto reference = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count());
  const auto after = runtime::unix_time_ms();
  EXPECT_LE(before, reference);
  EXPECT_LE(reference, after);
}
