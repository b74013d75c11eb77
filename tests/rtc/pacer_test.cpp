// The media pacer on a clock of the test's own: the rate it keeps, retransmissions first, the time
// bound on its queue, send times taken at departure, and pacing off.
#include "pacing/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::internal {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

constexpr size_t kPayload = 1188;  // with the 12-byte header: 1200 bytes on the wire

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

  Rig()
      : pacer(
            [this](const RtpPacket& p) -> RtpResult<size_t> {
              sent.push_back({p.header.sequence_number, now});
              return p.payload.size() + 12;
            },
            Pacer::Options{.now = [this] { return now; }, .log = [this](std::string_view l) { log.emplace_back(l); }}) {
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
  // 300 × 1200 bytes at 10 Mbit/s: 288 ms.
  const double span_ms = std::chrono::duration<double, std::milli>(rig.sent.back().at - rig.sent.front().at).count();
  EXPECT_GT(span_ms, 0.8 * 288);
  EXPECT_LT(span_ms, 1.2 * 288);
  size_t first_burst = 0;
  while (first_burst < rig.sent.size() && rig.sent[first_burst].at == start) ++first_burst;
  EXPECT_GE(first_burst, 1u) << "the first burst leaves at once";
  EXPECT_LE(first_burst, 8u) << "one 5 ms burst at 10 Mbit/s is about five packets";
}

TEST(Pacer, ALateWakeUpIsMadeUpForAndAPauseIsNotSavedUp) {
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

  // Idle for a second: the next frame's first burst is one interval's worth, not a second's.
  rig.now += 1s;
  rig.sent.clear();
  for (uint16_t i = 0; i < 50; ++i) ASSERT_TRUE(rig.pacer.write(media_packet(uint16_t(1000 + i)), {}));
  (void)rig.pacer.process(rig.now);
  EXPECT_GE(rig.sent.size(), 1u);
  EXPECT_LE(rig.sent.size(), 8u);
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
  Rig rig;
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

TEST(Pacer, TheWorkerPacesOnTheSteadyClockAndStopDropsWhatIsLeft) {
  std::mutex mutex;
  std::vector<Clock::time_point> sent;
  Pacer pacer([&](const RtpPacket&) -> RtpResult<size_t> {
    std::lock_guard lock(mutex);
    sent.push_back(Clock::now());
    return size_t(1200);
  });
  pacer.set_rate(10'000'000);
  pacer.start();
  for (uint16_t i = 0; i < 100; ++i) ASSERT_TRUE(pacer.write(media_packet(i), {}));
  for (int i = 0; i < 1000 && pacer.queued_packets() > 0; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(sent.size(), 100u);
    // 100 × 1200 bytes at 10 Mbit/s: 96 ms at least (a loaded machine only makes it longer).
    EXPECT_GT(sent.back() - sent.front(), 70ms);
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
