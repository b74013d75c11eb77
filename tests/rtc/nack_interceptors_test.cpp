#include "rtc/nack_interceptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "rtc/pacing.h"

#include <deque>

#include <boost/asio/io_context.hpp>

#include "interceptor/nack/nack_generator_interceptor.h"
#include "interceptor_harness.h"

namespace rtc {
namespace {

StreamInfo stream_with_nack(uint32_t ssrc, bool nack = true) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.clock_rate = 90000;
  if (nack) info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
  return info;
}

RtpPacket packet(uint32_t ssrc, uint16_t seq) {
  RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.payload = {uint8_t(seq), uint8_t(seq >> 8), 0xAB};
  return p;
}

void read_all(RtpReader& reader, size_t n) {
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(test::run_awaitable(reader.read()));
}

// A NACK generator on a clock of the test's, reading stream 0x77.
struct ClockedGenerator {
  std::shared_ptr<std::chrono::steady_clock::time_point> clock =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::seconds(100));
  std::shared_ptr<Interceptor> built =
      std::move(NackGeneratorBuilder({.sender_ssrc = 9, .now = [c = clock] { return *c; }}).build({"pc", {}})).value();
  internal::NackGeneratorInterceptor& generator = dynamic_cast<internal::NackGeneratorInterceptor&>(*built);
  test::InterceptorHarness harness;
  std::shared_ptr<RtpReader> reader;

  ClockedGenerator() {
    harness.rtcp_out_of(generator);
    reader = harness.remote_stream(generator, stream_with_nack(0x77));
  }
  void arrive(uint16_t seq) {
    harness.rtp_in.push_back(packet(0x77, seq));
    read_all(*reader, 1);
  }
  // One round: the numbers its NACK names, none when it wrote nothing.
  std::vector<uint16_t> round() {
    harness.rtcp_out.clear();
    generator.send_nacks();
    if (harness.rtcp_out.empty()) return {};
    return sequence_numbers_from_nack_pairs(std::get<TransportLayerNack>(harness.rtcp_out[0].at(0)).nacks);
  }
};

TEST(NackGenerator, AsksForTheMissingNumbersAcrossTheWrap) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  auto built =
      std::move(NackGeneratorBuilder({.sender_ssrc = 9, .now = [clock] { return *clock; }}).build({"pc", {}})).value();
  auto& generator = dynamic_cast<internal::NackGeneratorInterceptor&>(*built);
  test::InterceptorHarness harness;
  harness.rtcp_out_of(generator);
  auto reader = harness.remote_stream(generator, stream_with_nack(0x77));
  auto& arrivals = harness.rtp_in;
  auto& rtcp_writes = harness.rtcp_out;

  auto asked = [&]() -> std::vector<uint16_t> {
    rtcp_writes.clear();
    *clock += std::chrono::seconds(1);  // long past any round trip
    generator.send_nacks();
    if (rtcp_writes.empty()) return {};
    EXPECT_EQ(rtcp_writes.size(), 1u);
    const auto& nack = std::get<TransportLayerNack>(rtcp_writes[0].at(0));
    EXPECT_EQ(nack.sender_ssrc, 9u);
    EXPECT_EQ(nack.media_ssrc, 0x77u);
    return sequence_numbers_from_nack_pairs(nack.nacks);
  };

  for (uint16_t seq : {65533, 65534, 0, 1, 4}) arrivals.push_back(packet(0x77, seq));
  read_all(*reader, 5);
  EXPECT_EQ(asked(), (std::vector<uint16_t>{65535, 2, 3}));
  EXPECT_EQ(asked(), (std::vector<uint16_t>{65535, 2, 3}));  // asked again until they come

  for (uint16_t seq : {65535, 2}) arrivals.push_back(packet(0x77, seq));
  read_all(*reader, 2);
  EXPECT_EQ(asked(), std::vector<uint16_t>{3});

  arrivals.push_back(packet(0x77, 3));
  read_all(*reader, 1);
  EXPECT_TRUE(asked().empty());
}

// Over a link whose queue holds a retransmission for 150 ms, a NACK at every 100 ms tick asked
// for each lost packet twice, and the sender sent it twice.
TEST(NackGenerator, AsksAgainOnlyOnceARoundTripHasPassed) {
  ClockedGenerator g;
  auto tick = [&] {
    auto asked = g.round();
    *g.clock += std::chrono::milliseconds(50);
    return asked;
  };
  auto arrive = [&](uint16_t seq) { g.arrive(seq); };

  // Until a retransmission has been seen, the interval stands for the round trip.
  arrive(0);
  arrive(2);
  EXPECT_EQ(tick(), std::vector<uint16_t>{1});  // 0 ms
  EXPECT_TRUE(tick().empty());                 // 50 ms
  EXPECT_EQ(tick(), std::vector<uint16_t>{1});  // 100 ms
  EXPECT_TRUE(tick().empty());
  arrive(1);  // 200 ms after the first ask

  // Each lost packet comes 150 ms after it was first asked for.
  uint16_t seq = 3;
  for (int i = 0; i < 40; ++i, seq += 2) {
    arrive(uint16_t(seq + 1));
    ASSERT_EQ(tick(), std::vector<uint16_t>{seq});
    tick();
    tick();
    arrive(seq);
  }
  arrive(uint16_t(seq + 1));
  EXPECT_EQ(tick(), std::vector<uint16_t>{seq});                   // 0 ms
  EXPECT_TRUE(tick().empty());                                     // 50 ms
  EXPECT_TRUE(tick().empty()) << "asked again within the round trip";  // 100 ms
  EXPECT_EQ(tick(), std::vector<uint16_t>{seq});                   // 150 ms: the answer did not come
  // A number that has come is forgotten, and the next loss is asked for at once.
  arrive(seq);
  arrive(uint16_t(seq + 3));
  EXPECT_EQ(tick(), std::vector<uint16_t>{uint16_t(seq + 2)});
}

// The round trip runs from the ask to when the resend came off the transport, not to when the
// reader took it: a receive loop that was busy does not make the sender look slower to answer.
TEST(NackGenerator, LearnsTheRoundTripFromTheResendsArrival) {
  using namespace std::chrono_literals;
  ClockedGenerator g;
  g.arrive(0);
  g.arrive(2);
  EXPECT_EQ(g.round(), std::vector<uint16_t>{1});
  // The resend came 20 ms after the ask and is read 300 ms after it: the round trip learnt goes
  // from the first guess of 100 ms down to 90 (from a 300 ms sample it would rise to 125).
  g.harness.arrival = *g.clock + 20ms;
  *g.clock += 300ms;
  g.arrive(1);
  g.harness.arrival.reset();

  g.arrive(3);
  g.arrive(5);
  EXPECT_EQ(g.round(), std::vector<uint16_t>{4});
  *g.clock += 95ms;
  EXPECT_EQ(g.round(), std::vector<uint16_t>{4}) << "95 ms is past the round trip";
}

TEST(NackGenerator, LeavesStreamsWithoutNackAlone) {
  auto generator = std::move(NackGeneratorBuilder().build({"pc", {}})).value();
  test::InterceptorHarness harness;
  auto given = harness.rtp_reader();
  EXPECT_EQ(generator->bind_remote_stream(stream_with_nack(1, false), given), given);
}

TEST(NackGenerator, SendsOnItsIntervalUntilClosed) {
  boost::asio::io_context io;
  NackGeneratorOptions options;
  options.interval = std::chrono::milliseconds(5);
  auto generator = std::move(NackGeneratorBuilder(options).build({"pc", io.get_executor()})).value();
  test::InterceptorHarness harness;
  harness.rtcp_out_of(*generator);
  harness.rtp_in = {packet(5, 10), packet(5, 12)};
  auto reader = harness.remote_stream(*generator, stream_with_nack(5));
  auto& rtcp_writes = harness.rtcp_out;
  read_all(*reader, 2);
  for (int i = 0; i < 500 && rtcp_writes.size() < 2; ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_GE(rtcp_writes.size(), 2u);
  EXPECT_EQ(sequence_numbers_from_nack_pairs(std::get<TransportLayerNack>(rtcp_writes[0][0]).nacks),
            std::vector<uint16_t>{11});
  ASSERT_TRUE(generator->close());
  io.run_for(std::chrono::milliseconds(50));
  const size_t after_close = rtcp_writes.size();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rtcp_writes.size(), after_close);
}

TEST(NackResponder, ResendsWhatTheNackNamesFromItsBuffer) {
  auto responder = std::move(NackResponderBuilder({.buffer_size = 8}).build({"pc", {}})).value();
  test::InterceptorHarness harness;
  auto& wire = harness.rtp_out;
  // Whether each write was marked as a retransmission, for the pacer.
  auto marked = [&] {
    std::vector<bool> out;
    for (const auto& a : harness.rtp_out_attributes) out.push_back(is_retransmission(a));
    return out;
  };
  auto writer = harness.local_stream(*responder, stream_with_nack(0x55));
  for (uint16_t seq = 65532; seq != 4; ++seq) ASSERT_TRUE(writer->write(packet(0x55, seq), {}));  // 8 packets
  const auto first_sends = marked();
  EXPECT_EQ(std::count(first_sends.begin(), first_sends.end(), true), 0) << "first sends are not marked";
  wire.clear();
  harness.rtp_out_attributes.clear();

  auto& incoming = harness.rtcp_in;
  incoming = {
      {TransportLayerNack{1, 0x55, nack_pairs_from_sequence_numbers({65534, 1, 9})}},
      {TransportLayerNack{1, 0x99, nack_pairs_from_sequence_numbers({2})}},  // another stream's
  };
  auto reader = harness.rtcp_in_of(*responder);
  auto batch = test::run_awaitable(reader->read());
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->packets.size(), 1u);  // the reader still hands the NACK on
  ASSERT_EQ(wire.size(), 2u);  // 9 was never sent
  EXPECT_EQ(wire[0], packet(0x55, 65534));
  EXPECT_EQ(wire[1], packet(0x55, 1));
  EXPECT_EQ(marked(), (std::vector<bool>{true, true}));

  wire.clear();
  ASSERT_TRUE(test::run_awaitable(reader->read()));
  EXPECT_TRUE(wire.empty());

  // Packets older than the buffer are gone.
  ASSERT_TRUE(writer->write(packet(0x55, 4), {}));
  wire.clear();
  incoming.push_back({TransportLayerNack{1, 0x55, nack_pairs_from_sequence_numbers({65532, 65533})}});
  ASSERT_TRUE(test::run_awaitable(reader->read()));
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].header.sequence_number, 65533);
}

}  // namespace
}  // namespace rtc
