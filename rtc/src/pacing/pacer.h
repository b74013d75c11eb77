#pragma once
// The send pacer of a peer connection's media: RTP packets leave the interceptor chain into one
// queue and go to the transport in small bursts, one every `interval`, at the rate the owner sets.
// Sending a whole frame at line rate overflows the queue of a slow bottleneck long before the
// delay-based controller sees the delay rise; paced, the frame arrives as the link can take it.
//
// - After a pause a frame may leave faster than the rate: an idle pacer builds up credit at the
//   rate, up to `max_burst`'s worth, and spends it at once on what comes next. A sustained stream
//   finds no credit and leaves at the rate; a long pause saves up no more than the cap.
// - Retransmissions leave before queued media.
// - Every packet's departure hook (rtc/pacing.h) is called with the moment it was handed to the
//   transport, so transport-wide send times measure the network and not this queue.
// - Media that waited longer than `max_queue_time` is worth less than a fresh picture: the queued
//   media is dropped (one log line) and the owner is told, so that the next frame is a key frame.
// - At rate 0 pacing is off: each packet goes to the transport within the write, as without a pacer.
//
// process() does the work of one burst at a given time; tests drive it on their own clock. The
// owner starts the worker thread, which calls it on the steady clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "rtc/interceptor_io.h"
#include "rtc/pacing.h"

namespace rtc::internal {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<RtpResult<size_t>(const RtpPacket&)>;

  struct Options {
    Clock::duration interval = std::chrono::milliseconds(5);
    Clock::duration max_queue_time = std::chrono::seconds(2);
    // The most the pacer sends at once after a pause, as time at the rate. At most `interval`:
    // no credit, a pause only pays off what the last burst sent ahead of the rate.
    Clock::duration max_burst = std::chrono::milliseconds(20);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::string_view)> log;  // empty: standard error
  };

  Pacer(Send send, Options options);
  explicit Pacer(Send send) : Pacer(std::move(send), Options{}) {}
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Bits per second; 0 turns pacing off and sends whatever is queued at once.
  void set_rate(uint64_t bits_per_second);
  uint64_t rate() const;
  // Called (on the thread that found it) each time queued media was dropped for its age.
  void on_media_dropped(std::function<void()> handler);

  // Queues the packet, or with pacing off sends it now. Returns the packet's size on the wire
  // before SRTP (a queued packet's later send error is not reported back).
  RtpResult<size_t> write(RtpPacket packet, const Attributes& attributes);

  // One burst at `now`: drops media past the time bound, then sends retransmissions and media as
  // the budget allows. Returns when the next burst is due, or nothing when the queue is empty.
  std::optional<Clock::time_point> process(Clock::time_point now);

  // When the worker runs the next burst: nothing while the queue is empty (it waits for a write),
  // Clock::time_point::min() for at once (credit is left), else one interval after the last
  // burst. Only a burst, a write to an empty queue and pacing switched off change it. A driver
  // of its own (a simulation on its own clock) calls process() at these times, as the worker does.
  std::optional<Clock::time_point> next_run() const;

  // Starts the worker thread (once); it runs process() until stop().
  void start();
  // Stops and joins the worker and drops what is queued. May be called more than once.
  void stop();

  size_t queued_packets() const;

 private:
  struct Entry {
    RtpPacket packet;
    DepartureHook departed;
    Clock::time_point queued_at;
    size_t size = 0;
  };

  int64_t credit_cap_bits() const;
  std::optional<Clock::time_point> next_run_locked() const;
  void send_entry(Entry& entry, Clock::time_point now);
  void flush(std::unique_lock<std::mutex>& lock);
  void run();
  void log(std::string_view line) const;

  Send send_;
  Options options_;

  std::mutex send_mutex_;  // taken before mutex_; packets reach the transport in queue order
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t rate_bps_ = 0;
  std::deque<Entry> retransmissions_;
  std::deque<Entry> media_;
  int64_t budget_bits_ = 0;  // negative: sent ahead of the rate; positive: credit, at most the cap
  std::optional<Clock::time_point> last_burst_;
  std::function<void()> on_media_dropped_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace rtc::internal
