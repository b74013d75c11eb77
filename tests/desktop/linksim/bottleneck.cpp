/*
 * Accepted packets wait in a FIFO, and one event on the simulated clock stands for the departure
 * of the front one. Accepting a packet, a departure and a rate change all end in schedule(), which
 * starts the next wait unless one is pending.
 */
#include "linksim/bottleneck.h"

#include <algorithm>
#include <cmath>

namespace kelvora::linksim {

Bottleneck::Bottleneck(EventQueue& events, Settings settings)
    : events_(events), settings_(settings), tokens_(static_cast<double>(settings.burst_bytes)), filled_at_(events.now()) {}

std::size_t Bottleneck::limit_bytes() const {
  if (settings_.limit_bytes) return *settings_.limit_bytes;
  const double seconds = std::chrono::duration<double>(settings_.latency).count();
  // At 4000 kbit/s, 50 ms and a 4000-byte burst: 25000 + 4000 = 29000 bytes; at 2000 kbit/s,
  // 16500.
  return static_cast<std::size_t>(settings_.kbps * 1000.0 / 8.0 * seconds) + settings_.burst_bytes;
}

bool Bottleneck::enter(std::size_t size, std::function<void()> departed) {
  if (queued_bytes_ + size > limit_bytes()) return false;
  queue_.push_back(Packet{size, std::move(departed)});
  queued_bytes_ += size;
  schedule();
  return true;
}

void Bottleneck::set_rate(double kbps) {
  refill();
  settings_.kbps = kbps;
  tokens_ = static_cast<double>(settings_.burst_bytes);
  // The event queue cannot cancel, so the old event still fires and depart() ignores it by its
  // number.
  ++generation_;
  departure_due_ = false;
  schedule();
}

void Bottleneck::refill() {
  const Time now = events_.now();
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - filled_at_).count());
  tokens_ = std::min(static_cast<double>(settings_.burst_bytes), tokens_ + ns * bytes_per_ns());
  filled_at_ = now;
}

void Bottleneck::schedule() {
  if (queue_.empty() || departure_due_) return;
  refill();
  const double missing = static_cast<double>(queue_.front().size) - tokens_;
  // Rounded up so the bucket is not short when the event fires: 1250 missing bytes at 4000 kbit/s
  // take 2.5 ms.
  const auto wait = missing <= 0 ? std::chrono::nanoseconds(0)
                                 : std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(missing / bytes_per_ns())));
  departure_due_ = true;
  events_.after(wait, [this, generation = generation_] { depart(generation); });
}

void Bottleneck::depart(std::uint64_t generation) {
  if (generation != generation_) return;
  departure_due_ = false;
  refill();
  Packet packet = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= packet.size;
  tokens_ = std::max(0.0, tokens_ - static_cast<double>(packet.size));  // rounding of the wait only
  // The packet is already off the queue's count, so the callback may call enter() again.
  packet.departed();
  schedule();
}

}  // namespace kelvora::linksim
