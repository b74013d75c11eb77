#include "pacing/pacer.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace rtc::internal {
namespace {

// A wake-up later than this is not made up for in one burst: on a loaded machine the worker can be
// late by tens of milliseconds, and one burst of all that time could overflow a bottleneck's queue.
constexpr auto kMaxCatchUp = std::chrono::milliseconds(20);

DepartureHook departure_hook_of(const Attributes& attributes) {
  const std::any* value = attributes.get(departure_attribute);
  if (!value) return {};
  if (const auto* hook = std::any_cast<DepartureHook>(value)) return *hook;
  return {};
}

size_t wire_size(const RtpPacket& packet) {
  return packet.header.marshal_size() + packet.payload.size() + packet.padding_size;
}

// In bits, so that a low rate still adds up from one burst to the next.
int64_t bits_at(uint64_t bits_per_second, Pacer::Clock::duration span) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  return static_cast<int64_t>(static_cast<double>(bits_per_second) * static_cast<double>(us) / 1e6);
}

}  // namespace

Pacer::Pacer(Send send, Options options) : send_(std::move(send)), options_(std::move(options)) {}

Pacer::~Pacer() { stop(); }

void Pacer::log(std::string_view line) const {
  if (options_.log) options_.log(line);
  else std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void Pacer::on_media_dropped(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_media_dropped_ = std::move(handler);
}

uint64_t Pacer::rate() const {
  std::lock_guard lock(mutex_);
  return rate_bps_;
}

size_t Pacer::queued_packets() const {
  std::lock_guard lock(mutex_);
  return retransmissions_.size() + media_.size();
}

void Pacer::set_rate(uint64_t bits_per_second) {
  std::lock_guard send_lock(send_mutex_);
  std::unique_lock lock(mutex_);
  rate_bps_ = bits_per_second;
  if (bits_per_second == 0) flush(lock);
}

int64_t Pacer::credit_cap_bits() const {
  return bits_at(rate_bps_, std::max(options_.interval, options_.max_burst));
}

void Pacer::send_entry(Entry& entry, Clock::time_point now) {
  if (entry.departed) entry.departed(now);
  (void)send_(entry.packet);
}

// With send_mutex_ held: sends everything queued, retransmissions first. Unlocks `lock`.
void Pacer::flush(std::unique_lock<std::mutex>& lock) {
  std::deque<Entry> first = std::move(retransmissions_);
  std::deque<Entry> then = std::move(media_);
  retransmissions_.clear();
  media_.clear();
  lock.unlock();
  for (auto& entry : first) send_entry(entry, options_.now());
  for (auto& entry : then) send_entry(entry, options_.now());
}

RtpResult<size_t> Pacer::write(RtpPacket packet, const Attributes& attributes) {
  Entry entry{std::move(packet), departure_hook_of(attributes), {}, 0};
  entry.size = wire_size(entry.packet);
  const bool retransmission = is_retransmission(attributes);
  {
    std::lock_guard lock(mutex_);
    if (rate_bps_ != 0 && !stopping_) {
      const bool was_idle = retransmissions_.empty() && media_.empty();
      entry.queued_at = options_.now();
      // A pause first pays off what the last burst sent ahead of the rate, then builds up credit
      // at the rate, up to the cap. The first burst is due at once and adds one interval's budget
      // of its own, so the credit stops that much short of the cap. A new pacer has been idle.
      if (was_idle && (!last_burst_ || entry.queued_at - *last_burst_ > options_.interval)) {
        const int64_t cap = credit_cap_bits() - bits_at(rate_bps_, options_.interval);
        budget_bits_ =
            last_burst_
                ? std::min(cap, budget_bits_ + bits_at(rate_bps_, entry.queued_at - *last_burst_ - options_.interval))
                : cap;
        last_burst_ = entry.queued_at - options_.interval;
      }
      const size_t size = entry.size;
      (retransmission ? retransmissions_ : media_).push_back(std::move(entry));
      if (was_idle) wake_.notify_all();
      return size;
    }
  }
  // Pacing off: the packet goes out now, after anything still queued from before.
  std::lock_guard send_lock(send_mutex_);
  std::unique_lock lock(mutex_);
  if (!retransmissions_.empty() || !media_.empty()) flush(lock);
  else lock.unlock();
  if (entry.departed) entry.departed(options_.now());
  return send_(entry.packet);
}

std::optional<Pacer::Clock::time_point> Pacer::process(Clock::time_point now) {
  std::lock_guard send_lock(send_mutex_);
  std::unique_lock lock(mutex_);
  if (rate_bps_ == 0) {
    flush(lock);
    return std::nullopt;
  }

  std::deque<Entry> dropped;
  std::function<void()> dropped_handler;
  if (!media_.empty() && now - media_.front().queued_at > options_.max_queue_time) {
    // The frames behind the oldest build on it; the key frame asked for replaces them all.
    dropped = std::move(media_);
    media_.clear();
    dropped_handler = on_media_dropped_;
  }

  const Clock::duration elapsed =
      last_burst_ ? std::clamp<Clock::duration>(now - *last_burst_, Clock::duration::zero(), kMaxCatchUp)
                  : options_.interval;
  // A burst ends only when the budget is spent or the queue is empty: what is left from the last
  // burst is either a debt, paid off first, or the credit of an emptied queue, kept under the cap.
  budget_bits_ = std::min(credit_cap_bits(), budget_bits_ + bits_at(rate_bps_, elapsed));
  last_burst_ = now;

  std::vector<Entry> burst;
  while (budget_bits_ > 0 && (!retransmissions_.empty() || !media_.empty())) {
    auto& from = !retransmissions_.empty() ? retransmissions_ : media_;
    budget_bits_ -= 8 * static_cast<int64_t>(from.front().size);
    burst.push_back(std::move(from.front()));
    from.pop_front();
  }
  const bool more = !retransmissions_.empty() || !media_.empty();
  lock.unlock();

  if (!dropped.empty()) {
    size_t bytes = 0;
    for (auto& entry : dropped) {
      bytes += entry.size;
      if (entry.departed) entry.departed(std::nullopt);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - dropped.front().queued_at);
    log("[rc-net] pacer: dropped " + std::to_string(dropped.size()) + " queued media packets (" +
        std::to_string(bytes) + " bytes, the oldest waited " + std::to_string(waited.count()) +
        " ms); asking for a key frame");
    if (dropped_handler) dropped_handler();
  }
  for (auto& entry : burst) send_entry(entry, options_.now());
  if (!more) return std::nullopt;
  return now + options_.interval;
}

void Pacer::start() {
  std::lock_guard lock(mutex_);
  if (worker_.joinable() || stopping_) return;
  worker_ = std::thread([this] { run(); });
}

std::optional<Pacer::Clock::time_point> Pacer::next_run() const {
  std::lock_guard lock(mutex_);
  return next_run_locked();
}

std::optional<Pacer::Clock::time_point> Pacer::next_run_locked() const {
  if (retransmissions_.empty() && media_.empty()) return std::nullopt;
  // With credit left the packets of a frame written just after a burst go at once, as they
  // would have had they come a little earlier; only a spent budget waits for the next burst.
  if (last_burst_ && budget_bits_ <= 0) return *last_burst_ + options_.interval;
  return Clock::time_point::min();
}

void Pacer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::optional<Clock::time_point> due = next_run_locked();
    if (!due) {
      wake_.wait(lock, [&] { return stopping_ || !retransmissions_.empty() || !media_.empty(); });
      continue;
    }
    if (*due != Clock::time_point::min() && wake_.wait_until(lock, *due, [&] { return stopping_; })) break;
    lock.unlock();
    (void)process(options_.now());
    lock.lock();
  }
}

void Pacer::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    worker = std::move(worker_);
  }
  wake_.notify_all();
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
  }
  std::deque<Entry> left;
  {
    std::lock_guard send_lock(send_mutex_);
    std::lock_guard lock(mutex_);
    for (auto& entry : retransmissions_) left.push_back(std::move(entry));
    for (auto& entry : media_) left.push_back(std::move(entry));
    retransmissions_.clear();
    media_.clear();
  }
  for (auto& entry : left)
    if (entry.departed) entry.departed(std::nullopt);
}

}  // namespace rtc::internal
