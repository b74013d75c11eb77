/*
 * Checks the contents of the RTCP reports built by the sender and receiver interceptors. Each test
 * injects a clock that reads a local `now`, passes packets through the harness, moves `now` by
 * hand and asks the interceptor directly for its report, so the expected times are exact and
 * nothing sleeps.
 */
#include "rtc/report_interceptors.h"

#include <gtest/gtest.h>

#include <deque>

#include "interceptor/report/report_receiver_interceptor.h"
#include "interceptor/report/report_sender_interceptor.h"
#include "internal/ntp_time.h"
#include "interceptor_harness.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

StreamInfo stream(uint32_t ssrc) {
  StreamInfo info;
  info.ssrc = ssrc;
  // The time arithmetic in both tests rests on this rate: 500 ms is 45000 ticks, and a 3000-tick
  // step is about 33.333 ms.
  info.clock_rate = 90000;
  return info;
}

RtpPacket packet(uint32_t ssrc, uint16_t seq, uint32_t timestamp, size_t size = 100) {
  RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = timestamp;
  p.payload.assign(size, 1);
  return p;
}

TEST(ReportSender, CountsWhatWasSentAndProjectsTheRtpTime) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ReportSenderOptions options;
  // Captured by reference, so advancing `now` later moves the interceptor's clock too.
  options.now = [&] { return now; };
  auto built = std::move(ReportSenderBuilder(options).build({"pc", {}})).value();
  auto& sender = dynamic_cast<internal::ReportSenderInterceptor&>(*built);
  test::InterceptorHarness harness;
  auto writer = harness.local_stream(sender, stream(0x42));
  EXPECT_TRUE(sender.make_reports().empty());  // nothing sent yet

  for (uint16_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(writer->write(packet(0x42, seq, 1000), {}));
  now += 500ms;
  const auto reports = sender.make_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& sr = std::get<SenderReport>(reports[0]);
  EXPECT_EQ(sr.ssrc, 0x42u);
  EXPECT_EQ(sr.packet_count, 3u);
  // Three payloads of 100 bytes; headers are not counted.
  EXPECT_EQ(sr.octet_count, 300u);
  // The last packet's timestamp, carried forward by the 0.5 s since it was written.
  EXPECT_EQ(sr.rtp_time, 1000u + 45000u);
  EXPECT_EQ(sr.ntp_time, internal::to_ntp_time(now));
  // The upper 32 bits hold whole seconds, counted from the NTP epoch rather than the Unix one.
  EXPECT_EQ(sr.ntp_time >> 32, 1'700'000'000ull + internal::ntp_unix_offset);
}

TEST(ReportReceiver, ReportsLossAcrossTheWrapAndTheLastSenderReport) {
  auto now = std::chrono::steady_clock::time_point(100s);
  ReportReceiverOptions options;
  options.now = [&] { return now; };
  options.sender_ssrc = 3;
  auto built = std::move(ReportReceiverBuilder(options).build({"pc", {}})).value();
  auto& receiver = dynamic_cast<internal::ReportReceiverInterceptor&>(*built);

  test::InterceptorHarness harness;
  auto reader = harness.remote_stream(receiver, stream(0x42));
  auto rtcp_reader = harness.rtcp_in_of(receiver);
  auto deliver = [&](uint16_t seq, uint32_t timestamp) {
    ASSERT_TRUE(harness.receive(*reader, packet(0x42, seq, timestamp)));
  };

  EXPECT_FALSE(receiver.make_report());  // nothing received yet
  // Ten numbers from 65530, two of them lost, that came off the transport paced exactly as their
  // timestamps, though they are read together later: no jitter.
  for (uint16_t i = 0; i < 10; ++i) {
    // Sets the arrival time by hand while `now` stands still. The skipped numbers are 65533 and
    // 65534; i = 6 wraps to 0.
    harness.arrival = now + std::chrono::microseconds(33333) * i;
    if (i != 3 && i != 4) deliver(uint16_t(65530 + i), 3000u * i);
  }
  harness.arrival.reset();
  now += std::chrono::microseconds(333330);
  // The report's arrival starts the delay, which the 1.5 s step below then fixes.
  ASSERT_TRUE(harness.receive_rtcp(*rtcp_reader, {SenderReport{0x42, 0x0000AAAA'BBBB0000ull, 0, 0, 0, {}, {}}}));
  now += 1500ms;
  auto rr = receiver.make_report();
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->ssrc, 3u);
  ASSERT_EQ(rr->reports.size(), 1u);
  auto r = rr->reports[0];
  EXPECT_EQ(r.ssrc, 0x42u);
  EXPECT_EQ(r.total_lost, 2u);
  // A fraction in 256ths: 2 lost of 10 expected gives 51.
  EXPECT_EQ(r.fraction_lost, 2 * 256 / 10);
  EXPECT_EQ(r.last_sequence_number, 0x00010003u);  // one wrap, then 3
  // 33333 µs is 2999.97 ticks rather than 3000, so a rounding remainder is allowed.
  EXPECT_LE(r.jitter, 1u);
  // The middle 32 bits of the 64-bit NTP time delivered above.
  EXPECT_EQ(r.last_sender_report, 0xAAAABBBBu);
  EXPECT_EQ(r.delay, 98304u);  // 1.5 s in 1/65536 s

  // The next interval loses nothing: the fraction is of this interval only, the total stays.
  for (uint16_t i = 10; i < 20; ++i) deliver(uint16_t(65530 + i), 3000u * i);
  r = receiver.make_report()->reports[0];
  EXPECT_EQ(r.fraction_lost, 0);
  EXPECT_EQ(r.total_lost, 2u);
  // 65530 + 19 = 65549, which is one wrap and then 13.
  EXPECT_EQ(r.last_sequence_number, 0x0001000Du);
}

}  // namespace
}  // namespace rtc
