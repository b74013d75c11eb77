// The media pacer on a clock of the test's own: the rate it keeps, the burst it allows after a
// pause, retransmissions first, the time bound on its queue, send times taken at departure, and
// pacing off.
#include "pacing/pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace rtc::internal {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

constexpr size_t kPayload = 1188;  // with the 12-byte header: 1200 bytes on the wire
constexpr auto kBurst = 20ms;      // the rig's allowance after a pause

// Packets of 1200 bytes that `span` at `bits_per_second` pays for (a burst sends while any budget is
// left, so the last one may go over).
size_t packets_in(uint64_t bits_per_second, Clock::duration span) {
  const double bits = double(bits_per_second) * std::chrono::duration<double>(span).count();
  return size_t(std::ceil(bits / (8.0 * 1200)));
}

RtpPacket media_packet(uint16_t seq) {
  RtpPacket p;
  p.header.payload_type = 96;
  p.header.ssrc = 1234;
  p.header.sequence_number = seq;
  p.payload.assign(kPayload, uint8_t(seq));
  return p;
}

Attributes retransmission() {
  Attributes a;
  a.set(retransmission_attribute, true);
  return a;
}

// The pacer over a recording transport, on a clock the test moves.
struct Rig {
  struct Sent {
    uint16_t seq;
    Clock::time_point at;
  };
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<Sent> sent;
  std::vector<std::string> log;
  int keyframe_requests = 0;
  Pacer pacer;

  explicit Rig(Clock::duration max_burst = kBurst)
      : pacer(
            [this](const RtpPacket& p) -> RtpResult<size_t> {
              sent.push_back({p.header.sequence_number, now});
              return p.payload.size() + 12;
            },
            Pacer::Options{.max_burst = max_burst,
                           .now = [this] { return now; },
                           .log = [this](std::string_view l) { log.emplace_back(l); }}) {
    pacer.on_media_dropped([this] { ++keyframe_requests; });
  }

  // Runs bursts as the worker would, at the times the pacer asks for, until it is empty or `until`.
  void run_until(Clock::time_point until) {
    std::optional<Clock::time_point> next = now;
    while (next && *next <= until) {
      now = *next;
      next = pacer.process(now);
    }
    if (now < until) now = until;
  }
};

TEST(Pacer, ABurstLeavesOverTheTimeTheRateAllows) {
  Rig rig;
  rig.pacer.set_rate(10'000'000);
  const Clock::time_point start = rig.now;
  for (uint16_t i = 0; i < 300; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(i), {}));
  EXPECT_TRUE(rig.sent.empty()) << "a paced write only queues";
  rig.run_until(start + 10s);

  ASSERT_EQ(rig.sent.size(), 300u);
  for (size_t i = 0; i < rig.sent.size(); ++i) ASSERT_EQ(rig.sent[i].seq, i) << "in the order written";
  // 300 × 1200 bytes at 10 Mbit/s: 288 ms, of which the allowance of the idle pacer goes at once.
  const double span_ms = std::chrono::duration<double, std::milli>(rig.sent.back().at - rig.sent.front().at).count();
  EXPECT_GT(span_ms, 0.8 * (288 - 20));
  EXPECT_LT(span_ms, 1.2 * (288 - 20));
  size_t first_burst = 0;
  while (first_burst < rig.sent.size() && rig.sent[first_burst].at == start) ++first_burst;
  EXPECT_GE(first_burst, 1u) << "the first burst leaves at once";
  EXPECT_LE(first_burst, packets_in(10'000'000, kBurst)) << "20 ms at 10 Mbit/s is 21 packets";
}

TEST(Pacer, ALateWakeUpIsMadeUpForAndALongPauseSavesUpNoMoreThanTheAllowance) {
  Rig rig;
  rig.pacer.set_rate(10'000'000);
  for (uint16_t i = 0; i < 300; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(i), {}));
  // The worker wakes every 20 ms instead of every 5: the rate holds all the same.
  const Clock::time_point start = rig.now;
  while (rig.pacer.queued_packets() > 0 && rig.now < start + 10s) {
    (void)rig.pacer.process(rig.now);
    rig.now += 20ms;
  }
  const double span_ms = std::chrono::duration<double, std::milli>(rig.sent.back().at - rig.sent.front().at).count();
  EXPECT_GT(span_ms, 0.8 * 288);
  EXPECT_LT(span_ms, 1.2 * 288 + 20);

  // Idle for a second: the next frame's first burst is the allowance's worth, not a second's.
  rig.now += 1s;
  rig.sent.clear();
  for (uint16_t i = 0; i < 50; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(uint16_t(1000 + i)), {}));
  (void)rig.pacer.process(rig.now);
  EXPECT_GE(rig.sent.size(), 1u);
  EXPECT_LE(rig.sent.size(), packets_in(10'000'000, kBurst));
}

// After a pause a frame up to the allowance leaves in the first burst; the credit builds up at the
// rate from the end of the last burst and never past the cap, however long the pause.
TEST(Pacer, APauseLetsTheNextFrameLeaveAtOnceUpToTheAllowance) {
  struct Case {
    const char* name;
    Clock::duration max_burst;
    Clock::duration pause;  // from the last packet sent to the frame's write
    uint16_t frame;         // packets
    size_t first_burst;     // packets in the burst at the write
  };
  // At 10 Mbit/s: 5 ms (one interval) is 6 packets, 15 ms 19, 20 ms 21, 40 ms 42.
  const Case cases[] = {
      {"a frame under the allowance leaves whole", 20ms, 200ms, 15, 15},
      {"a frame at the allowance leaves whole", 20ms, 200ms, 21, 21},
      {"a larger frame: the allowance, then the rate", 20ms, 200ms, 60, 21},
      {"a long pause saves up no more than the cap", 20ms, 3600s, 60, 21},
      {"a larger cap lets more go", 40ms, 200ms, 60, 42},
      {"a pause shorter than the cap saves up only its own time", 40ms, 15ms, 60, 19},
      {"the allowance at the interval: one burst's worth", 5ms, 200ms, 60, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.max_burst);
    rig.pacer.set_rate(10'000'000);
    // A stream that keeps the queue busy for a while spends whatever credit there was.
    for (uint16_t i = 0; i < 200; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(i), {}));
    rig.run_until(rig.now + 10s);
    ASSERT_EQ(rig.pacer.queued_packets(), 0u);
    const Clock::time_point last_sent = rig.sent.back().at;

    rig.now = last_sent + c.pause;
    rig.sent.clear();
    for (uint16_t i = 0; i < c.frame; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(uint16_t(1000 + i)), {}));
    const Clock::time_point written = rig.now;
    rig.run_until(rig.now + 10s);
    ASSERT_EQ(rig.sent.size(), c.frame);
    size_t first = 0;
    while (first < rig.sent.size() && rig.sent[first].at == written) ++first;
    // Within a packet: the last burst of the stream before may have left a little over or under.
    EXPECT_NEAR(double(first), double(c.first_burst), 1.0);
    if (c.frame > c.first_burst) {
      // The rest at the rate: 1200 bytes every 0.96 ms.
      const double rest_ms = std::chrono::duration<double, std::milli>(rig.sent.back().at - written).count();
      const double expected_ms = 0.96 * double(c.frame - c.first_burst);
      EXPECT_GT(rest_ms, 0.8 * expected_ms - 5);
      EXPECT_LT(rest_ms, 1.2 * expected_ms + 5);
    }
  }
}

// Frames of one and a half times the allowance, 30 a second, more than the rate takes: the queue
// stays busy, no pause builds credit, and what leaves keeps to the rate over the seconds, not the
// rate plus an allowance a frame.
TEST(Pacer, ASustainedStreamLeavesAtTheRateOnAverage) {
  Rig rig;
  rig.pacer.set_rate(4'000'000);  // 20 ms: 9 packets; 33 ms: 14 packets
  const Clock::time_point start = rig.now;
  std::optional<Clock::time_point> next = start;
  uint16_t seq = 0;
  Clock::time_point next_frame = start;
  while (rig.now < start + 1500ms) {
    if (rig.now >= next_frame) {
      for (int i = 0; i < 14; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(seq++), {}));
      next_frame += 33ms;
      if (!next) next = rig.now;
    }
    if (next && *next <= rig.now) next = rig.pacer.process(rig.now);
    rig.now += 1ms;
  }
  // 1.5 s at 4 Mbit/s is 625 packets; at most the first frame's allowance goes ahead of the rate.
  const double expected = 1.5 * 4e6 / (8 * 1200);
  EXPECT_GT(double(rig.sent.size()), 0.95 * expected);
  EXPECT_LT(double(rig.sent.size()), expected + double(packets_in(4'000'000, kBurst)) + 2);
  EXPECT_GT(rig.pacer.queued_packets(), 0u) << "the frames came faster than the rate";
}

TEST(Pacer, ALowRateAddsUpFromBurstToBurst) {
  Rig rig;
  rig.pacer.set_rate(16'000);  // 10 bytes a burst: a 1200-byte packet every 0.6 s
  for (uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(i), {}));
  const Clock::time_point start = rig.now;
  rig.run_until(start + 1500ms);
  ASSERT_EQ(rig.sent.size(), 3u);
  EXPECT_GT(rig.sent[2].at - rig.sent[0].at, 1000ms);
}

TEST(Pacer, RetransmissionsOvertakeQueuedMedia) {
  Rig rig;
  rig.pacer.set_rate(2'000'000);  // about one packet a burst
  for (uint16_t i = 0; i < 40; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(i), {}));
  rig.run_until(rig.now + 20ms);
  const size_t before = rig.sent.size();
  ASSERT_GT(before, 0u);
  ASSERT_LT(before, 40u);
  for (uint16_t seq : {uint16_t(500), uint16_t(501), uint16_t(502)})
    ASSERT_TRUE(rig.pacer.write(media_packet(seq), retransmission()));
  rig.run_until(rig.now + 10s);
  ASSERT_EQ(rig.sent.size(), 43u);
  EXPECT_EQ(rig.sent[before].seq, 500);
  EXPECT_EQ(rig.sent[before + 1].seq, 501);
  EXPECT_EQ(rig.sent[before + 2].seq, 502);
  EXPECT_EQ(rig.sent[before + 3].seq, before) << "media goes on where it was";
}

TEST(Pacer, MediaWaitingPastTheTimeBoundIsDroppedAndAKeyFrameAskedFor) {
  Rig rig;
  rig.pacer.set_rate(100'000);  // 100 packets take 9.6 s at this rate
  std::vector<std::optional<Clock::time_point>> departures(100);
  for (uint16_t i = 0; i < 100; ++i) {
    Attributes a;
    a.set(departure_attribute, DepartureHook([&departures, i](std::optional<Clock::time_point> t) {
            departures[i] = t ? t : std::optional<Clock::time_point>(Clock::time_point{});
          }));
    ASSERT_TRUE(rig.pacer.write(media_packet(i), a));
  }
  const Clock::time_point start = rig.now;
  rig.run_until(start + 1900ms);
  EXPECT_EQ(rig.keyframe_requests, 0) << "under the bound nothing is dropped";
  const size_t sent_in_time = rig.sent.size();
  EXPECT_GT(sent_in_time, 10u);
  EXPECT_LT(sent_in_time, 40u);

  rig.run_until(start + 2100ms);
  const size_t sent_in_all = rig.sent.size();
  EXPECT_LE(sent_in_all, sent_in_time + 2);
  EXPECT_EQ(rig.keyframe_requests, 1);
  EXPECT_EQ(rig.pacer.queued_packets(), 0u);
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_NE(rig.log[0].find("dropped " + std::to_string(100 - sent_in_all) + " queued media packets"),
            std::string::npos)
      << rig.log[0];
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(departures[i]) << "every hook is called once, sent or dropped: " << i;
    if (i < sent_in_all) EXPECT_NE(*departures[i], Clock::time_point{}) << i;
    else EXPECT_EQ(*departures[i], Clock::time_point{}) << "dropped, told so: " << i;
  }

  // Fresh media after the drop flows again.
  rig.sent.clear();
  ASSERT_TRUE(rig.pacer.write(media_packet(900), {}));
  rig.run_until(rig.now + 1s);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.keyframe_requests, 1);
  EXPECT_EQ(rig.log.size(), 1u);
}

TEST(Pacer, SendTimesAreStampedAtDepartureNotAtTheWrite) {
  Rig rig(5ms);  // no allowance past one burst
  rig.pacer.set_rate(1'000'000);  // under one packet a burst: each waits its turn
  const Clock::time_point written = rig.now;
  std::vector<std::optional<Clock::time_point>> stamps(10);
  for (uint16_t i = 0; i < 10; ++i) {
    Attributes a;
    a.set(departure_attribute, DepartureHook([&stamps, i](std::optional<Clock::time_point> t) { stamps[i] = t; }));
    ASSERT_TRUE(rig.pacer.write(media_packet(i), a));
  }
  rig.now += 3ms;  // the worker comes round a little later
  rig.run_until(rig.now + 1s);
  ASSERT_EQ(rig.sent.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(stamps[i]) << i;
    EXPECT_EQ(*stamps[i], rig.sent[i].at) << "the stamp is the moment the transport got it: " << i;
  }
  EXPECT_GT(*stamps[0], written);
  EXPECT_GT(*stamps[9] - *stamps[0], 70ms) << "the last of 10 × 1200 bytes leaves about 86 ms after the first at 1 Mbit/s";
}

TEST(Pacer, RateZeroSendsWithinTheWriteAndSwitchingOffFlushesTheQueue) {
  Rig rig;
  std::optional<Clock::time_point> stamp;
  Attributes a;
  a.set(departure_attribute, DepartureHook([&](std::optional<Clock::time_point> t) { stamp = t; }));
  auto written = rig.pacer.write(media_packet(1), a);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1200u);
  ASSERT_EQ(rig.sent.size(), 1u) << "pacing off: sent within the write";
  EXPECT_EQ(stamp, rig.now);
  EXPECT_FALSE(rig.pacer.process(rig.now)) << "nothing queued";

  rig.pacer.set_rate(1'000'000);
  for (uint16_t i = 2; i < 20; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(i), {}));
  ASSERT_TRUE(rig.pacer.write(media_packet(100), retransmission()));
  EXPECT_EQ(rig.sent.size(), 1u);
  rig.pacer.set_rate(0);
  ASSERT_EQ(rig.sent.size(), 20u) << "switched off: everything queued leaves at once";
  EXPECT_EQ(rig.sent[1].seq, 100) << "retransmission first";
  for (size_t i = 2; i < 20; ++i) EXPECT_EQ(rig.sent[i].seq, i);
  ASSERT_TRUE(rig.pacer.write(media_packet(21), {}));
  EXPECT_EQ(rig.sent.size(), 21u);
}

// What the worker waits for, as a driver on its own clock reads it: nothing while the queue is
// empty, at once while credit is left, else one interval after the last burst; a write to a busy
// queue does not move that.
TEST(Pacer, TheNextBurstIsDueAtOnceWithCreditAndOneIntervalAfterASpentOne) {
  Rig rig;
  rig.pacer.set_rate(10'000'000);
  EXPECT_FALSE(rig.pacer.next_run());
  for (uint16_t i = 0; i < 60; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(i), {}));
  EXPECT_EQ(rig.pacer.next_run(), Clock::time_point::min()) << "an idle pacer's allowance";
  const std::optional<Clock::time_point> due = rig.pacer.process(rig.now);
  ASSERT_TRUE(due);
  EXPECT_EQ(rig.pacer.next_run(), due);
  EXPECT_EQ(*due, rig.now + 5ms);
  ASSERT_TRUE(rig.pacer.write(media_packet(60), {}));
  EXPECT_EQ(rig.pacer.next_run(), due);
  rig.run_until(rig.now + 1s);
  EXPECT_EQ(rig.sent.size(), 61u);
  EXPECT_FALSE(rig.pacer.next_run());
}

TEST(Pacer, TheWorkerPacesOnTheSteadyClockAndStopDropsWhatIsLeft) {
  std::mutex mutex;
  std::vector<Clock::time_point> sent;
  Pacer pacer(
      [&](const RtpPacket&) -> RtpResult<size_t> {
        std::lock_guard lock(mutex);
        sent.push_back(Clock::now());
        return size_t(1200);
      },
      Pacer::Options{.max_burst = kBurst});
  pacer.set_rate(10'000'000);
  pacer.start();
  for (uint16_t i = 0; i < 100; ++i) ASSERT_TRUE(pacer.write(media_packet(i), {}));
  for (int i = 0; i < 1000 && pacer.queued_packets() > 0; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(sent.size(), 100u);
    // 100 × 1200 bytes at 10 Mbit/s: 96 ms, less the 20 ms allowance of the idle pacer, at least
    // (a loaded machine only makes it longer).
    EXPECT_GT(sent.back() - sent.front(), 55ms);
  }
  pacer.set_rate(1000);  // a packet every 10 s
  int dropped = 0;
  for (uint16_t i = 0; i < 5; ++i) {
    Attributes a;
    a.set(departure_attribute, DepartureHook([&](std::optional<Clock::time_point> t) { dropped += t ? 0 : 1; }));
    ASSERT_TRUE(pacer.write(media_packet(i), a));
  }
  pacer.stop();
  EXPECT_EQ(pacer.queued_packets(), 0u);
  EXPECT_GE(dropped, 3);
}

}  // namespace
}  // namespace rtc::internal
