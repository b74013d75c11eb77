// The simulation's clock, its queue of timed events and its random numbers: nothing here reads
// the wall clock, events of the same time run in the order they were scheduled, and the random
// numbers come from a seed, so a run is the same every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

namespace kelvora::linksim {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

class EventQueue {
 public:
  using Action = std::function<void()>;

  explicit EventQueue(Time start) : now_(start) {}

  Time now() const { return now_; }

  // Runs `action` at `when` (at once, after what is already due now, when `when` has passed).
  void at(Time when, Action action) { events_.push(Event{when < now_ ? now_ : when, next_order_++, std::move(action)}); }
  void after(Clock::duration delay, Action action) { at(now_ + delay, std::move(action)); }

  // Runs the events due up to and including `until`, in time order; the clock then reads `until`.
  void run_until(Time until) {
    while (!events_.empty() && events_.top().when <= until) {
      Event event = events_.top();
      events_.pop();
      now_ = event.when;
      event.action();
    }
    if (now_ < until) now_ = until;
  }

 private:
  struct Event {
    Time when;
    std::uint64_t order;
    Action action;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.when != b.when ? a.when > b.when : a.order > b.order;
    }
  };

  Time now_;
  std::uint64_t next_order_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
};

// Uniform values in [0, 1) from a seeded 64-bit Mersenne twister, computed here rather than by a
// standard distribution, whose results differ between standard libraries.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return p > 0 && uniform() < p; }

 private:
  std::mt19937_64 engine_;
};

}  // namespace kelvora::linksim
