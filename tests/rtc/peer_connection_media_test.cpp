// Two of our peer connections exchanging VP8 over SRTP on loopback, through the interceptor chain.
#include "media_pair.h"
#include "peer_connection_core.h"
#include "rtc/header_extension.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

namespace rtc {
namespace {

using namespace rtc::testing;

TEST_F(MediaPair, ThreeHundredFramesArriveWholeInOrderAndDecode) {
  connect();
  auto rtcp = read_rtcp_in_background();  // the NACK responder answers only while RTCP is read
  const auto frames = encode_vp8_frames(300);
  auto remote = first_remote_track(frames[0]);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->kind(), "video");
  EXPECT_EQ(remote->payload_type(), 96);
  auto got = assemble_in_background(remote, std::nullopt);
  send_frames(frames, 5ms);
  // The warm-up frames come first; then every frame, in order.
  EXPECT_TRUE(eventually([&] { return frames_in_order(frames, got->copy()) == frames.size(); }, 60000ms))
      << frames_in_order(frames, got->copy()) << " of " << frames.size();
  auto assembled = got->copy();
  EXPECT_EQ(decode_vp8_frames(assembled), assembled.size());
  EXPECT_EQ(remote_tracks().size(), 1u);
}

TEST_F(MediaPair, ReceiverReportsAndPictureLossReachTheSendersRtcpRead) {
  connect();
  auto rtcp = read_rtcp_in_background();
  const auto frames = encode_vp8_frames(1);
  auto remote = first_remote_track(frames[0]);
  ASSERT_TRUE(remote);
  auto got = assemble_in_background(remote, std::nullopt);

  std::vector<RtcpPacket> pli{PictureLossIndication{0, remote->ssrc()}};
  auto written = run(pool, b->write_rtcp(pli));
  ASSERT_TRUE(written) << written.error();
  EXPECT_GT(*written, 0u);
  const uint32_t ssrc = remote->ssrc();
  EXPECT_TRUE(eventually([&] {
    return rtcp->count<PictureLossIndication>([&](const auto& p) { return p.media_ssrc == ssrc && p.sender_ssrc == 0; }) == 1;
  }));
  // The receiver's reports about the stream arrive on the same read.
  EXPECT_TRUE(eventually([&] {
    return rtcp->count<ReceiverReport>([&](const ReceiverReport& r) {
      return std::any_of(r.reports.begin(), r.reports.end(), [&](const auto& block) { return block.ssrc == ssrc; });
    }) > 0;
  }));
}

TEST_F(MediaPair, PendingReadsFailWhenTheConnectionCloses) {
  connect();
  const auto frames = encode_vp8_frames(1);
  auto remote = first_remote_track(frames[0]);
  ASSERT_TRUE(remote);
  auto rtcp = read_rtcp_in_background();
  auto got = assemble_in_background(remote, std::nullopt);
  EXPECT_TRUE(eventually([&] { return got->packets > 0; }));
  EXPECT_FALSE(rtcp->ended);
  EXPECT_FALSE(got->ended);

  run(pool, a->close());
  EXPECT_TRUE(eventually([&] { return rtcp->ended.load(); }));
  EXPECT_FALSE(run(pool, sender->read_rtcp()));
  run(pool, b->close());
  EXPECT_TRUE(eventually([&] { return got->ended.load(); }));
  EXPECT_FALSE(run(pool, remote->read_rtp()));
  std::vector<RtcpPacket> pli{PictureLossIndication{0, remote->ssrc()}};
  EXPECT_FALSE(run(pool, b->write_rtcp(pli)));
  // Writing after close sends nothing and does not fail.
  Sample s;
  s.data = frames[0];
  s.duration = 33ms;
  EXPECT_TRUE(track->write_sample(s));
}

TEST_F(MediaPair, ReadingRtcpBeforeTheConnectionIsUpWaitsUntilClose) {
  a = make({});
  sender = run(pool, a->add_track(track));
  auto rtcp = read_rtcp_in_background();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rtcp->ended);
  run(pool, a->close());
  EXPECT_TRUE(eventually([&] { return rtcp->ended.load(); }));
}

struct RefusedTrack {
  const char* name;
  const char* mime_type;
  bool close_first;
};

class AddTrackRefused : public MediaPair, public ::testing::WithParamInterface<RefusedTrack> {};

TEST_P(AddTrackRefused, Throws) {
  a = make({});
  if (GetParam().close_first) run(pool, a->close());
  auto refused = std::make_shared<SampleTrack>("video", "rc-screen", GetParam().mime_type);
  EXPECT_ANY_THROW(run(pool, a->add_track(refused)));
  if (!GetParam().close_first) {
    // Nothing of the refused track is offered.
    auto offer = run(pool, a->create_offer());
    EXPECT_EQ(offer.sdp().find("m=video"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AddTrackRefused,
                         ::testing::Values(RefusedTrack{"CodecNotInTheEngine", "video/H264", false},
                                           RefusedTrack{"AudioTrack", "audio/opus", false},
                                           RefusedTrack{"ConnectionClosed", "video/VP8", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaPair, TrackCannotBeAddedAfterTheLocalDescription) {
  a = make({});
  run(pool, a->create_data_channel("rc"));
  run(pool, complete_offer(a));
  EXPECT_THROW(run(pool, a->add_track(track)), std::runtime_error);
}

// A key frame leaves the sender as one burst of hundreds of datagrams. When the receiving thread is
// held up for a moment as it arrives, the burst waits in the socket and is read whole afterwards:
// nothing has to be asked for again.
TEST_F(MediaPair, ABurstThatArrivesWhileTheReceiverIsHeldUpIsKeptWhole) {
  auto hold = std::make_shared<std::atomic<bool>>(false);
  Configuration held;
  held.drop_datagram = [hold] {
    if (hold->exchange(false)) std::this_thread::sleep_for(300ms);
    return false;
  };
  connect({}, held);
  auto rtcp = read_rtcp_in_background();
  const auto frames = encode_vp8_frames(1);
  auto remote = first_remote_track(frames[0]);
  ASSERT_TRUE(remote);
  auto got = assemble_in_background(remote, std::nullopt);
  ASSERT_TRUE(eventually([&] { return got->size() > 0; }));
  std::this_thread::sleep_for(300ms);
  const size_t nacks_before = rtcp->count<TransportLayerNack>();

  std::vector<uint8_t> burst(400000);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = uint8_t(i * 7 + i / 251);
  burst[0] = 0x10;  // key frame bit clear
  hold->store(true);
  Sample s;
  s.data = burst;
  s.duration = 33ms;
  ASSERT_TRUE(track->write_sample(s));
  EXPECT_TRUE(eventually([&] {
    const auto all = got->copy();
    return std::find(all.begin(), all.end(), burst) != all.end();
  }, 10000ms));
  EXPECT_EQ(rtcp->count<TransportLayerNack>(), nacks_before) << "the receiver lost part of the burst";
}

// Reads the track only while `let` is set, keeping the transport-wide number (extension `id`) of
// each packet read in order; a read already waiting when `let` is cleared still takes the next one.
struct HeldReader {
  std::atomic<bool> let{true};
  std::mutex mutex;
  std::vector<uint16_t> numbers;
  size_t count() {
    std::lock_guard lock(mutex);
    return numbers.size();
  }
};

boost::asio::awaitable<void> read_when_let(std::shared_ptr<TrackRemote> track, uint8_t id, std::shared_ptr<HeldReader> held) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    while (!held->let) {
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto read = co_await track->read_rtp();
    if (!read) co_return;
    const auto number = read->packet.header.get_extension(id);
    std::lock_guard lock(held->mutex);
    held->numbers.push_back(number && number->size() == 2 ? uint16_t((*number)[0] << 8 | (*number)[1]) : 0);
  }
}

// Each packet's arrival on the receiver's clock by transport-wide number, from the feedback read.
std::map<uint16_t, int64_t> feedback_arrivals(RtcpLog& rtcp) {
  std::map<uint16_t, int64_t> arrivals;
  std::lock_guard lock(rtcp.mutex);
  for (const auto& p : rtcp.packets) {
    const auto* fb = std::get_if<TransportLayerCc>(&p);
    if (!fb) continue;
    int64_t t = int64_t(fb->reference_time) * 64000;
    size_t delta = 0;
    const auto symbols = fb->status_symbols();
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (symbols[i] == twcc_not_received || delta == fb->recv_deltas.size()) continue;
      t += fb->recv_deltas[delta++].delta_us;
      arrivals[uint16_t(fb->base_sequence_number + i)] = t;
    }
  }
  return arrivals;
}

// The sender's delay-based rate control reads in the transport-wide feedback when each packet
// reached the receiver. Packets that wait in the receive queue while the track's reader is busy
// must be reported at the moment they came off the transport: a burst spread over 280 ms and read
// at once was reported as arriving all together, every receive delta 0 (a sender reading that
// feedback throws its probes away as invalid).
TEST_F(MediaPair, FeedbackReportsWhenPacketsArrivedNotWhenTheReaderTookThem) {
  connect();
  auto rtcp = read_rtcp_in_background();
  auto remote = first_remote_track(encode_vp8_frames(1)[0]);
  ASSERT_TRUE(remote);
  uint8_t twcc_id = 0;
  const auto negotiated = b->core()->negotiated_media();
  for (const auto& e : negotiated.at(0).header_extensions)
    if (e.uri == transport_cc_extension_uri) twcc_id = uint8_t(e.id);
  ASSERT_NE(twcc_id, 0);
  auto held = std::make_shared<HeldReader>();
  boost::asio::co_spawn(pool, read_when_let(remote, twcc_id, held), boost::asio::detached);
  std::this_thread::sleep_for(300ms);  // what the warm-up sent is read

  // The reader is held while fifteen one-packet frames come 20 ms apart (or more, on a busy machine).
  held->let = false;
  constexpr size_t kBurst = 15;
  const size_t read_before = held->count();
  const auto first_write = std::chrono::steady_clock::now();
  auto last_write = first_write;
  for (size_t i = 0; i < kBurst; ++i) {
    Sample s;
    s.data = std::vector<uint8_t>(100, uint8_t(i));
    s.duration = 20ms;
    last_write = std::chrono::steady_clock::now();
    ASSERT_TRUE(track->write_sample(s));
    std::this_thread::sleep_for(20ms);
  }
  const auto sent_over = std::chrono::duration_cast<std::chrono::microseconds>(last_write - first_write).count();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(held->count(), read_before + 1) << "the reader was not held";
  held->let = true;
  ASSERT_TRUE(eventually([&] { return held->count() >= read_before + kBurst; }));
  std::vector<uint16_t> numbers;
  {
    std::lock_guard lock(held->mutex);
    numbers.assign(held->numbers.begin() + std::ptrdiff_t(read_before),
                   held->numbers.begin() + std::ptrdiff_t(read_before + kBurst));
  }
  // The feedback reports each once it has been read.
  std::map<uint16_t, int64_t> arrivals;
  ASSERT_TRUE(eventually([&] {
    arrivals = feedback_arrivals(*rtcp);
    return std::all_of(numbers.begin(), numbers.end(), [&](uint16_t n) { return arrivals.count(n) > 0; });
  }));

  std::vector<int64_t> gaps;
  for (size_t i = 1; i < numbers.size(); ++i) gaps.push_back(arrivals[numbers[i]] - arrivals[numbers[i - 1]]);
  std::sort(gaps.begin(), gaps.end());
  std::string all;
  for (int64_t g : gaps) all += " " + std::to_string(g);
  // Read at once, they would all be 0; as they came, the median is at least 20 ms, and together
  // they span about as long as the writes did (half of it, to allow for a busy machine).
  EXPECT_GE(gaps[gaps.size() / 2], 5000) << "receive gaps (µs, sorted):" << all;
  EXPECT_GE(arrivals[numbers.back()] - arrivals[numbers.front()], sent_over / 2)
      << "written over " << sent_over << " µs; gaps:" << all;
}

}  // namespace
}  // namespace rtc

namespace rtc {
namespace {

using namespace rtc::testing;

// Drops about one RTP packet in fifty on the sender's side, below SRTP (retransmissions included).
struct RandomDrop {
  std::mutex mutex;
  std::mt19937 rng{2026};
  std::atomic<size_t> dropped{0};
  bool operator()() {
    std::lock_guard lock(mutex);
    bool drop = rng() % 50 == 0;
    if (drop) ++dropped;
    return drop;
  }
};

TEST_F(MediaPair, TwoPercentLossIsAnsweredByRetransmission) {
  auto drop = std::make_shared<RandomDrop>();
  Configuration lossy;
  lossy.drop_rtp_packet = [drop] { return (*drop)(); };
  connect(lossy);
  auto rtcp = read_rtcp_in_background();
  const auto frames = encode_vp8_frames(300);
  auto remote = first_remote_track(frames[0]);
  ASSERT_TRUE(remote);
  // As a viewer would: frames older than 300 ms behind the newest are given up.
  auto got = assemble_in_background(remote, 300ms);
  send_frames(frames, 33ms);  // real time, so that the assembler's delay limit means what it says
  EXPECT_TRUE(eventually([&] { return frames_in_order(frames, got->copy()) >= frames.size() - 3; }, 30000ms));
  const size_t arrived = frames_in_order(frames, got->copy());
  RecordProperty("frames_arrived", int(arrived));
  RecordProperty("packets_dropped", int(drop->dropped));
  EXPECT_GE(arrived, frames.size() - 3) << drop->dropped << " packets dropped";
  EXPECT_GT(drop->dropped.load(), 20u);  // the loss was real: most frames span several packets
  EXPECT_GT(rtcp->count<TransportLayerNack>(), 0u);
}

}  // namespace
}  // namespace rtc

namespace rtc {
namespace {

using namespace rtc::testing;

// A receiver that does not read: its queue fills, later packets are dropped without holding up the
// transport, and what was queued comes out in order once it reads.
TEST_F(MediaPair, AFullReceiveQueueDropsNewPacketsAndKeepsTheLinkAlive) {
  connect();
  auto rtcp = read_rtcp_in_background();
  const auto frames = encode_vp8_frames(1);
  auto remote = first_remote_track(frames[0]);
  ASSERT_TRUE(remote);
  std::vector<uint8_t> big(60000, 0x5a);
  const size_t queue = internal::MediaTransport::rtp_queue_capacity;
  for (int i = 0; i < 80; ++i) {  // about 4,000 packets, nearly twice what the queue holds
    Sample s;
    s.data = big;
    s.duration = 33ms;
    EXPECT_TRUE(track->write_sample(s));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(eventually([&] { return b->core()->media()->overflow_drops() > 0; }));

  // The transport still delivers RTCP both ways while the queue is full.
  std::vector<RtcpPacket> pli{PictureLossIndication{0, remote->ssrc()}};
  auto written = run(pool, b->write_rtcp(pli));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(eventually([&] { return rtcp->count<PictureLossIndication>() == 1; }));

  // What was queued comes out, oldest first; the link itself may have lost some under load (gaps), and
  // retransmissions asked for once reading resumes come later with older numbers.
  std::optional<uint16_t> previous;
  size_t backwards = 0;
  for (size_t read = 0; read < queue; ++read) {
    auto packet = run(pool, remote->read_rtp());
    ASSERT_TRUE(packet);
    uint16_t seq = packet->packet.header.sequence_number;
    if (previous && int16_t(uint16_t(seq - *previous)) <= 0) ++backwards;
    previous = seq;
  }
  EXPECT_LE(backwards, queue / 10);
}

}  // namespace
}  // namespace rtc
