#include "rtc/sample_builder.h"

#include <gtest/gtest.h>

#include "rtc/vp8_depacketizer.h"
#include "rtc/vp8_packetizer.h"

namespace rtc {
namespace {

constexpr uint16_t first_seq = 65530;  // every stream here crosses the wrap
constexpr uint32_t frame_ticks = 3000;  // 30 frames a second at 90 kHz

struct Stream {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<RtpPacket> packets;
  std::vector<size_t> frame_of;  // for each packet; SIZE_MAX for padding
  std::vector<uint32_t> timestamps;  // of each frame
};

// `count` frames of three packets each; padding_after[k] padding-only packets follow frame k.
Stream make_stream(size_t count, std::vector<size_t> padding_after = {}) {
  Stream s;
  Vp8Packetizer packetizer(100);
  uint16_t seq = first_seq;
  for (size_t k = 0; k < count; ++k) {
    std::vector<uint8_t> frame(30);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(k * 31 + i);
    s.frames.push_back(frame);
    s.timestamps.push_back(uint32_t(0xFFFFF000u + k * frame_ticks));  // the timestamp wraps too
    auto payloads = packetizer.packetize(frame, 14);  // 10 data bytes per packet
    for (size_t i = 0; i < payloads.size(); ++i) {
      RtpPacket p;
      p.header.sequence_number = seq++;
      p.header.timestamp = s.timestamps[k];
      p.header.marker = i + 1 == payloads.size();
      p.payload = payloads[i];
      s.packets.push_back(p);
      s.frame_of.push_back(k);
    }
    for (size_t j = 0; k < padding_after.size() && j < padding_after[k]; ++j) {
      RtpPacket p;
      p.header.sequence_number = seq++;
      p.header.timestamp = s.timestamps[k];
      p.padding_size = 200;
      s.packets.push_back(p);
      s.frame_of.push_back(SIZE_MAX);
    }
  }
  return s;
}

SampleBuilder make_builder(uint16_t max_late = 2048) {
  SampleBuilder b(max_late, 90000, std::make_unique<Vp8Depacketizer>());
  b.set_max_time_delay(std::chrono::milliseconds(300));
  return b;
}

struct Out {
  size_t frame;
  uint64_t dropped;
  uint64_t padding;
  friend bool operator==(const Out&, const Out&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Out& x) {
    return o << "{frame " << x.frame << ", dropped " << x.dropped << ", padding " << x.padding << "}";
  }
};

// Pushes the packets with these indexes in this order and names each finished frame.
std::vector<Out> run(SampleBuilder& b, const Stream& s, const std::vector<size_t>& order) {
  std::vector<Out> out;
  for (size_t i : order) {
    b.push(s.packets[i]);
    while (auto sample = b.pop()) {
      size_t k = 0;
      while (k < s.frames.size() && s.frames[k] != sample->data) ++k;
      EXPECT_LT(k, s.frames.size()) << "a frame that was never sent";
      if (k < s.frames.size()) {
        EXPECT_EQ(sample->packet_timestamp, s.timestamps[k]);
      }
      out.push_back({k, sample->prev_dropped_packets, sample->prev_padding_packets});
    }
  }
  return out;
}

std::vector<size_t> all(const Stream& s) {
  std::vector<size_t> v(s.packets.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

std::vector<size_t> without(std::vector<size_t> v, std::initializer_list<size_t> gone) {
  for (size_t g : gone) v.erase(std::find(v.begin(), v.end(), g));
  return v;
}

std::vector<Out> in_order(size_t from, size_t to, uint64_t first_dropped = 0, uint64_t first_padding = 0) {
  std::vector<Out> v;
  for (size_t k = from; k < to; ++k) v.push_back({k, k == from ? first_dropped : 0, k == from ? first_padding : 0});
  return v;
}

TEST(SampleBuilder, InOrderFramesComeOutAtTheirLastPacket) {
  auto s = make_stream(5);
  auto b = make_builder();
  for (size_t i = 0; i < s.packets.size(); ++i) {
    b.push(s.packets[i]);
    auto sample = b.pop();
    ASSERT_EQ(bool(sample), s.packets[i].header.marker) << "packet " << i;
    if (sample) {
      EXPECT_EQ(sample->data, s.frames[s.frame_of[i]]);
      EXPECT_EQ(sample->duration, i < 3 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(33'333'333));
    }
  }
}

TEST(SampleBuilder, ReorderedAndDuplicatedPacketsGiveEachFrameOnce) {
  auto s = make_stream(5);
  auto b = make_builder();
  // Frame 1 backwards, frame 2 before frame 1's first packet, duplicates of old and waiting packets.
  const std::vector<size_t> order = {0, 1, 2, 0, 5, 4, 6, 7, 8, 3, 4, 8, 1, 9, 11, 10, 12, 13, 14, 14};
  EXPECT_EQ(run(b, s, order), in_order(0, 5));
}

struct LossCase {
  const char* name;
  std::vector<size_t> lost;  // packet indexes of frame 1 (3, 4, 5)
  uint64_t dropped;  // reported with frame 2
  size_t trigger;  // the packet with which frames 2.. come out
};

TEST(SampleBuilder, AFrameMissingAPacketIsGivenUpAfterTheDelayLimit) {
  const LossCase cases[] = {
      // Frame 1 is given up once a packet more than 300 ms newer arrives: frame 11's first (30000 ticks).
      {"first packet lost", {3}, 2, 33},
      {"middle packet lost", {4}, 2, 33},
      {"last packet lost", {5}, 2, 33},
      // Nothing of frame 1 waits; frame 2 is whole behind the gap, and the gap is given up once frame 2 is
      // more than 300 ms old.
      {"whole frame lost", {3, 4, 5}, 0, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_stream(15);
    auto b = make_builder();
    auto order = all(s);
    for (size_t lost : c.lost) order = without(order, {lost});
    std::vector<Out> expected = {{0, 0, 0}};
    for (auto o : in_order(2, 15, c.dropped)) expected.push_back(o);
    EXPECT_EQ(run(b, s, order), expected);
    auto b2 = make_builder();
    auto first_part = std::vector<size_t>(order.begin(), std::find(order.begin(), order.end(), c.trigger));
    EXPECT_EQ(run(b2, s, first_part).size(), 1u);
    EXPECT_EQ(run(b2, s, {c.trigger}).size(), c.trigger / 3 - 2);
  }
}

TEST(SampleBuilder, ATimestampJumpPastTheLimitGivesUpTheWaitingFrameAtOnce) {
  auto s = make_stream(3);
  s.timestamps[2] += 27000 - 2 * frame_ticks;  // frame 2: exactly 300 ms after frame 0
  for (size_t i = 6; i < 9; ++i) s.packets[i].header.timestamp = s.timestamps[2];
  auto b = make_builder();
  EXPECT_TRUE(run(b, s, {0, 2, 3, 4, 5, 6, 7, 8}).empty());  // 300 ms is not more than the limit
  auto s2 = s;
  s2.timestamps[2] += 1;
  for (size_t i = 6; i < 9; ++i) s2.packets[i].header.timestamp = s2.timestamps[2];
  auto b2 = make_builder();
  EXPECT_EQ(run(b2, s2, {0, 2, 3, 4, 5, 6, 7, 8}), (std::vector<Out>{{1, 2, 0}, {2, 0, 0}}));
}

TEST(SampleBuilder, PaddingOnlyPacketsAreCountedAsDroppedPadding) {
  auto s = make_stream(4, {0, 2, 0});  // two padding packets after frame 1
  auto b = make_builder();
  EXPECT_EQ(run(b, s, all(s)), (std::vector<Out>{{0, 0, 0}, {1, 0, 0}, {2, 2, 2}, {3, 0, 0}}));
  // Padding reordered into the middle of frame 2 and a packet of frame 2 lost: 2 padding + 2 media dropped.
  auto b2 = make_builder();
  auto s2 = make_stream(15, {0, 2});
  auto order = without(all(s2), {9});
  std::swap(order[6], order[8]);
  auto got = run(b2, s2, order);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[2], (Out{3, 4, 2}));
}

TEST(SampleBuilder, TheWindowOfWaitingPacketsIsBounded) {
  // Without a delay limit, a lost packet is waited for until newer packets would span more than max_late.
  auto s = make_stream(12);
  SampleBuilder b(16, 90000, std::make_unique<Vp8Depacketizer>());
  const auto order = without(all(s), {4});
  std::vector<Out> got;
  for (size_t i : order) {
    const auto before = got.size();
    auto more = run(b, s, {i});
    got.insert(got.end(), more.begin(), more.end());
    if (i == 19) {
      EXPECT_EQ(got.size(), before + 4) << "number 19 is 16 past 3, the first packet waiting";
    }
  }
  std::vector<Out> expected = {{0, 0, 0}};
  for (auto o : in_order(2, 12, 2)) expected.push_back(o);
  EXPECT_EQ(got, expected);
}

TEST(SampleBuilder, LatePacketsOfAGivenUpFrameAndMalformedPayloadsChangeNothing) {
  auto s = make_stream(15);
  auto b = make_builder();
  auto order = without(all(s), {4});
  order.push_back(4);  // arrives after frame 1 was given up
  auto got = run(b, s, order);
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got.back().frame, 14u);

  auto broken = make_stream(3);
  broken.packets[4].payload = {0x90, 0x80};  // descriptor cut short
  auto b2 = make_builder();
  EXPECT_EQ(run(b2, broken, all(broken)), (std::vector<Out>{{0, 0, 0}, {2, 3, 0}}));
}

}  // namespace
}  // namespace rtc
