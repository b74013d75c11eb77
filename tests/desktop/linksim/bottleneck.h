// The bottleneck of a shaped link as `tc qdisc ... tbf rate R burst B latency L` makes it: a token
// bucket of B bytes filling at R in front of a drop-tail queue of R × L + B bytes (tc's own
// formula for the limit). A packet leaves once the bucket holds its size; one that finds the
// queue full is dropped. `tc qdisc change` to another rate keeps the queued packets, takes the
// new limit and starts with a full bucket, as the kernel's tbf does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "linksim/event_queue.h"

namespace kelvora::linksim {

class Bottleneck {
 public:
  struct Settings {
    double kbps = 4000;
    std::size_t burst_bytes = 4000;                   // 32 kbit
    std::chrono::milliseconds latency{50};            // the queue's limit as time at the rate
    std::optional<std::size_t> limit_bytes;           // a fixed limit in place of the latency's
  };

  Bottleneck(EventQueue& events, Settings settings);

  // A packet of `size` bytes comes to the queue now. False when there is no room: it is dropped.
  // Otherwise `departed` runs when it leaves the bottleneck.
  bool enter(std::size_t size, std::function<void()> departed);

  void set_rate(double kbps);

  double kbps() const { return settings_.kbps; }
  std::size_t limit_bytes() const;
  std::size_t queued_bytes() const { return queued_bytes_; }

 private:
  struct Packet {
    std::size_t size;
    std::function<void()> departed;
  };

  double bytes_per_ns() const { return settings_.kbps * 1000.0 / 8.0 / 1e9; }
  void refill();
  void schedule();
  void depart(std::uint64_t generation);

  EventQueue& events_;
  Settings settings_;
  std::deque<Packet> queue_;
  std::size_t queued_bytes_ = 0;
  double tokens_ = 0;  // bytes
  Time filled_at_{};
  bool departure_due_ = false;
  std::uint64_t generation_ = 0;  // a rate change makes the departure already scheduled void
};

}  // namespace kelvora::linksim
