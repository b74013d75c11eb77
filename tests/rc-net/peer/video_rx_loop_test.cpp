// The viewer's receive loop over a scripted remote track: each packet comes with the time at which it
// arrives, so gaps, the PLI throttle and the statistics line are checked at exact instants. The PLI
// writer is a stand-in that records the PLIs and answers as the stack would.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <rtc/track_remote.h>

#include "peer/video_rx_loop.h"
#include "session_test_support.h"

namespace rc_net {
namespace {

using namespace std::chrono_literals;

struct Arrival {
  std::uint16_t seq;
  std::int64_t at_ms = 0;
  // The defaults let a script write {3, 10} for a whole frame with sequence number 3 arriving at
  // 10 ms.
  enum Kind { frame, continuation, padding } kind = frame;
};

// A clock the script moves: each packet read sets it to the packet's arrival time.
struct ScriptClock {
  // Script times are offsets from this one instant, so a test can name the same moments as base
  // plus some milliseconds.
  runtime::Clock::time_point base = runtime::Clock::now();
  std::atomic<std::int64_t> ms{0};
  runtime::Clock::time_point now() const { return base + std::chrono::milliseconds(ms.load()); }
};

class ScriptedTrack final : public rtc::TrackRemote {
 public:
  ScriptedTrack(std::deque<Arrival> script, std::shared_ptr<ScriptClock> clock, std::string kind = "video")
      : script_(std::move(script)), clock_(std::move(clock)), kind_(std::move(kind)) {}
  std::string kind() const override { return kind_; }
  std::uint32_t ssrc() const override { return 0xC0FFEE; }
  std::uint8_t payload_type() const override { return 96; }
  // Takes the next arrival under the lock, then moves the clock and builds the packet outside it.
  // An exhausted script gives an error, which ends the loop.
  boost::asio::awaitable<rtc::RtpResult<rtc::RtpReadResult>> read_rtp() override {
    std::optional<Arrival> next;
    {
      std::lock_guard lock(mutex_);
      if (!script_.empty()) {
        next = script_.front();
        script_.pop_front();
      }
      // Counts attempts, not packets: the read that finds the script empty is included.
      ++reads_;
    }
    if (!next) co_return rtc::RtpError{"track closed"};
    // The clock moves before the packet is returned, so the loop handles it at its arrival time. A
    // failed read leaves the clock where it was.
    clock_->ms.store(next->at_ms);
    rtc::RtpReadResult r;
    r.packet.header.payload_type = 96;
    r.packet.header.sequence_number = next->seq;
    // Different timestamps keep neighbouring packets from being taken as parts of one frame.
    r.packet.header.timestamp = std::uint32_t(next->seq) * 3000;  // one frame per packet
    r.packet.header.ssrc = 0xC0FFEE;
    switch (next->kind) {
      case Arrival::frame:
        // The last byte carries the low 8 bits of the sequence number, which the full-channel test
        // reads back to check the order of samples.
        r.packet.payload = {0x10, 0x9D, std::uint8_t(next->seq)};  // a frame's first packet
        r.packet.header.marker = true;
        break;
      case Arrival::continuation:
        r.packet.payload = {0x00, 0x42};  // the rest of a frame whose start never came
        r.packet.header.marker = true;
        break;
      case Arrival::padding:
        // The payload stays empty and the marker unset, so the packet uses up a sequence number
        // without carrying frame data.
        r.packet.padding_size = 4;
        break;
    }
    co_return r;
  }
  std::size_t reads() const {
    // A test may ask for the count while the loop is still reading, so this takes the same lock as
    // read_rtp.
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Arrival> script_;
  std::size_t reads_ = 0;
  std::shared_ptr<ScriptClock> clock_;
  std::string kind_;
};

struct PliLog {
  std::mutex mutex;
  std::vector<std::int64_t> at_ms;  // when each PLI write was asked for
  std::deque<PliWrite> answers;     // what the stack answers; sent once these run out
};

// Logs each attempt with the script's time, whatever the answer. The captures live in the lambda
// object and not in the coroutine's frame, so the writer has to outlive every task it returns.
PliWriter recording_writer(std::shared_ptr<PliLog> log, std::shared_ptr<ScriptClock> clock) {
  return [log, clock](std::uint32_t ssrc) -> runtime::Task<PliWrite> {
    EXPECT_EQ(ssrc, 0xC0FFEEu);
    // Held to the end of the body, which is fine because nothing is awaited in between.
    std::lock_guard lock(log->mutex);
    log->at_ms.push_back(clock->ms.load());
    PliWrite answer = PliWrite::sent;
    if (!log->answers.empty()) {
      answer = log->answers.front();
      log->answers.pop_front();
    }
    co_return answer;
  };
}

struct LoopOutcome {
  RxStatsSnapshot stats;
  std::vector<std::int64_t> pli_at_ms;
  std::size_t samples = 0;
  std::string printed;
};

// Holds the state that outlives one run of the loop, so a test can queue PLI answers or use up the
// throttle before calling run, and read the results afterwards.
struct Fixture {
  std::shared_ptr<ScriptClock> clock = std::make_shared<ScriptClock>();
  std::shared_ptr<PliLog> plis = std::make_shared<PliLog>();
  std::shared_ptr<LastPli> last_pli = std::make_shared<LastPli>();
  std::shared_ptr<RxStats> stats = std::make_shared<RxStats>();

  // Nothing receives until the loop has returned, so a script must not yield more samples than the
  // channel holds; otherwise the loop would wait in its send for ever.
  LoopOutcome run(std::deque<Arrival> script) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<PeerEvent>(peer_events_capacity);
    auto track = std::make_shared<ScriptedTrack>(std::move(script), clock);
    ::testing::internal::CaptureStderr();
    // The sender moves into the loop and goes away with it. That closes the channel and lets the
    // receive loop below come to an end.
    testing::run(rt, video_rx_loop(track, stats, last_pli, recording_writer(plis, clock), std::move(tx), 0xC0FFEE,
                                   [c = clock] { return c->now(); }));
    LoopOutcome r;
    r.printed = ::testing::internal::GetCapturedStderr();
    r.stats = stats->snapshot();
    r.pli_at_ms = plis->at_ms;
    while (auto event = testing::run(rt, rx.recv())) {
      EXPECT_TRUE(std::holds_alternative<peer_event::Sample>(*event));
      ++r.samples;
    }
    return r;
  }
};

// With every packet at 0 ms no gap can grow old enough for a PLI, which leaves the counting to be
// tested alone.
std::deque<Arrival> at_once(std::vector<std::uint16_t> seqs) {
  std::deque<Arrival> s;
  for (auto q : seqs) s.push_back({q, 0});
  return s;
}

TEST(VideoRxLoop, TracksSequenceGaps) {
  struct Case {
    const char* name;
    std::deque<Arrival> script;
    std::uint64_t lost, gaps;
  };
  // After 99 the loop expects 100, so 105 makes five lost, and each of the five late packets takes
  // one off again. In 1, 3, 6 the loss is 1 and then 2 more, for 3 in a single gap. After 1 the
  // expected number is 2, hence 2 + 32767 for the farthest distance still taken as ahead.
  const Case cases[] = {
      {"the first packet only sets the expectation", at_once({500}), 0, 0},
      {"65535 then 0 is in order", at_once({65534, 65535, 0, 1}), 0, 0},
      {"late packets fill the gap", at_once({99, 105, 101, 102, 103, 104, 100}), 0, 1},
      {"a duplicate while a gap is open counts as one arrived", at_once({1, 3, 3}), 0, 1},
      {"a duplicate without a gap changes nothing", at_once({1, 2, 2}), 0, 0},
      {"a growing gap is one gap", at_once({1, 3, 6}), 3, 1},
      {"32767 ahead widens the gap", at_once({1, std::uint16_t(2 + 32767)}), 32767, 1},
      {"32768 ahead is taken as late", at_once({1, std::uint16_t(2 + 32768)}), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const LoopOutcome r = f.run(c.script);
    EXPECT_EQ(r.stats.pkts, c.script.size());
    EXPECT_EQ(r.stats.lost, c.lost);
    EXPECT_EQ(r.stats.gaps, c.gaps);
    EXPECT_TRUE(r.pli_at_ms.empty());
  }
}

TEST(VideoRxLoop, AnUnhealedGapAsksForAKeyframeOnceItIs200MsOld) {
  Fixture f;
  // Packet 3 opens the gap at 10 ms. At 150 it is 140 ms old, too young; at 210 it is exactly 200
  // ms old and the PLI goes out. Packet 2 comes at 250, after the gap was answered, so it no
  // longer lowers the loss.
  const LoopOutcome r = f.run({{1, 0}, {3, 10}, {4, 150}, {5, 210}, {2, 250}, {6, 260}});
  EXPECT_EQ(r.pli_at_ms, std::vector<std::int64_t>{210});
  EXPECT_EQ(r.stats.pli_sent, 1u);
  EXPECT_EQ(r.stats.lost, 1u);  // the late packet of a gap already answered changes nothing
  EXPECT_EQ(r.stats.gaps, 1u);
  EXPECT_NE(r.printed.find("[rc-net] seq gap (1 pkts) unhealed 200ms -> PLI sent\n"), std::string::npos) << r.printed;
}

TEST(VideoRxLoop, AStreamThatStopsWithAGapOpenWritesNoPli) {
  Fixture f;
  // The clock moves only with packets, so the read fails while the gap is still 0 ms old.
  const LoopOutcome r = f.run({{1, 0}, {3, 10}});
  EXPECT_TRUE(r.pli_at_ms.empty());
  EXPECT_EQ(r.stats.gaps, 1u);
}

TEST(VideoRxLoop, AFailedPliWriteIsNotCountedAndTheGapIsTriedAgain) {
  Fixture f;
  f.plis->answers = {PliWrite::failed};
  // The gap opens at 0 and the first try fails at 200. At 600 only 400 ms have passed since that
  // try, so the throttle refuses; at 700 it is 500 ms and the PLI is sent. The gap is then closed,
  // so 710 asks for nothing.
  const LoopOutcome r = f.run({{1, 0}, {3, 0}, {4, 200}, {5, 600}, {6, 700}, {7, 710}});
  EXPECT_EQ(r.pli_at_ms, (std::vector<std::int64_t>{200, 700}));  // the throttle holds the retry back to 500 ms
  EXPECT_EQ(r.stats.pli_sent, 1u);
  EXPECT_NE(r.printed.find("PLI sent"), std::string::npos);
  // The first and last occurrence being the same means the text appears exactly once; the failed
  // try printed no such line.
  EXPECT_EQ(r.printed.find("PLI sent"), r.printed.rfind("PLI sent")) << "one line for one PLI: " << r.printed;
}

TEST(VideoRxLoop, AGoneConnectionClosesTheGapWithoutCounting) {
  Fixture f;
  f.plis->answers = {PliWrite::no_connection};
  // By 800 ms the throttle would allow another try, 600 ms after the first. That none comes shows
  // the gap was given up, where a failed write would have kept it open.
  const LoopOutcome r = f.run({{1, 0}, {3, 0}, {4, 200}, {5, 800}});
  EXPECT_EQ(r.pli_at_ms, std::vector<std::int64_t>{200});
  EXPECT_EQ(r.stats.pli_sent, 0u);
  EXPECT_EQ(r.printed.find("PLI sent"), std::string::npos);
}

TEST(VideoRxLoop, TheGapPliSharesTheThrottleWithAnExplicitRequest) {
  Fixture f;
  // Has to come before the run and on the script's own time base, since it marks the shared
  // throttle as used at 100 ms. The gap is old enough at 200, but the throttle refuses it then and
  // at 599, which is 499 ms on; 600 is the first instant allowed.
  ASSERT_TRUE(allow_pli(*f.last_pli, f.clock->base + 100ms));  // an explicit PLI at 100 ms
  const LoopOutcome r = f.run({{1, 0}, {3, 0}, {4, 200}, {5, 599}, {6, 600}});
  EXPECT_EQ(r.pli_at_ms, std::vector<std::int64_t>{600});
}

TEST(VideoRxLoop, AssemblerDropsAskForAKeyframeButPaddingDoesNot) {
  {
    Fixture f;
    // The sequence numbers have no hole, so the PLI can only come from the dropped continuation.
    // It goes out at 0 ms: a drop does not wait 200 ms as a gap does.
    const LoopOutcome r = f.run({{1, 0, Arrival::frame}, {2, 0, Arrival::continuation}, {3, 0, Arrival::frame}});
    EXPECT_EQ(r.stats.asm_dropped, 1u);
    EXPECT_EQ(r.samples, 2u);
    EXPECT_EQ(r.pli_at_ms.size(), 1u);
    EXPECT_EQ(r.stats.pli_sent, 1u);
    EXPECT_NE(r.printed.find("[rc-net] assembler dropped 1 pkts -> PLI sent\n"), std::string::npos) << r.printed;
  }
  {
    Fixture f;
    // Padding yields no sample either, yet it is not counted as dropped, so it must not cost a
    // keyframe.
    const LoopOutcome r = f.run({{1, 0, Arrival::frame}, {2, 0, Arrival::padding}, {3, 0, Arrival::frame}});
    EXPECT_EQ(r.stats.asm_dropped, 0u);
    EXPECT_EQ(r.samples, 2u);
    EXPECT_TRUE(r.pli_at_ms.empty());
  }
  {
    Fixture f;
    // The drop is still counted when the PLI fails; only the sent count and the printed line
    // depend on the answer.
    f.plis->answers = {PliWrite::failed};
    const LoopOutcome r = f.run({{1, 0, Arrival::frame}, {2, 0, Arrival::continuation}, {3, 0, Arrival::frame}});
    EXPECT_EQ(r.stats.asm_dropped, 1u);
    EXPECT_EQ(r.stats.pli_sent, 0u);
    EXPECT_EQ(r.printed.find("PLI sent"), std::string::npos);
  }
}

TEST(VideoRxLoop, PrintsTheStatisticsLineEveryFiveSeconds) {
  Fixture f;
  // At 4999 ms the line is not yet due; at 5000 it is printed, with the packet just read already
  // counted, hence pkts=3. The next would be due at 10000, so 9999 prints nothing. Comparing the
  // whole output also rules out a second line.
  const LoopOutcome r = f.run({{1, 0}, {2, 4999}, {3, 5000}, {4, 5001}, {5, 9999}});
  const std::string line = "[rc-net] video rx: pkts=3 lost=0 gaps=0 asm_dropped=0 pli_sent=0\n";
  EXPECT_EQ(r.printed, line);
}

TEST(VideoRxLoop, EndsAtItsNextSendOnceTheReceiverIsGone) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<ScriptClock>();
  auto [tx, rx] = runtime::channel<PeerEvent>(peer_events_capacity);
  { auto dropped = std::move(rx); }
  auto track = std::make_shared<ScriptedTrack>(at_once({1, 2, 3, 4}), clock);
  auto stats = std::make_shared<RxStats>();
  testing::run(rt, video_rx_loop(track, stats, std::make_shared<LastPli>(),
                                 recording_writer(std::make_shared<PliLog>(), clock), std::move(tx), 0xC0FFEE));
  // Packet 1 is counted before its sample is sent. That send finds no receiver and the loop ends,
  // leaving the other three packets unread.
  EXPECT_EQ(stats->pkts.load(), 1u);
}

TEST(VideoRxLoop, AFullChannelHoldsTheLoopBackAndLosesNothing) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<ScriptClock>();
  auto [tx, rx] = runtime::channel<PeerEvent>(peer_events_capacity);
  std::deque<Arrival> script;
  for (std::uint16_t q = 0; q < 300; ++q) script.push_back({q, 0});
  auto track = std::make_shared<ScriptedTrack>(std::move(script), clock);
  auto stats = std::make_shared<RxStats>();
  // Spawned, not run to its end: with 300 frames and no receiver yet, the loop gets stuck in a
  // send, and waiting for it here would never finish.
  runtime::spawn(rt.executor(), video_rx_loop(track, stats, std::make_shared<LastPli>(),
                                              recording_writer(std::make_shared<PliLog>(), clock), std::move(tx), 0xC0FFEE));
  // 256 frames wait in the channel and the 257th in the loop's send; nothing more is read meanwhile.
  ASSERT_TRUE(testing::eventually([&] { return stats->pkts.load() == 257; }));
  // Reaching 257 does not show that the loop stops there, so it gets time in which a further read
  // would show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stats->pkts.load(), 257u);
  EXPECT_EQ(track->reads(), 257u);
  std::size_t samples = 0;
  while (auto event = testing::run(rt, rx.recv())) {
    const auto& sample = std::get<peer_event::Sample>(*event);
    // Sequence numbers start at 0, so sample n ends in the low 8 bits of n; the cast makes sample
    // 256 match 0.
    EXPECT_EQ(sample.bytes.back(), std::uint8_t(samples));  // in order, none lost
    ++samples;
  }
  EXPECT_EQ(samples, 300u);
}

TEST(VideoRxLoop, OnlyAVideoTrackIsReadAndItsSsrcRecorded) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<ScriptClock>();
  auto [tx, rx] = runtime::channel<PeerEvent>(peer_events_capacity);
  // A start value other than the track's SSRC shows whether the audio track overwrote it.
  auto ssrc = std::make_shared<std::atomic<std::uint32_t>>(7);
  auto stats = std::make_shared<RxStats>();
  auto audio = std::make_shared<ScriptedTrack>(at_once({1}), clock, "audio");
  // The sender is copied here because the video track needs it next. That second call must take it
  // by move: a sender left in this test would keep the channel open and the receive loop below
  // would not end.
  testing::run(rt, handle_remote_track(audio, recording_writer(std::make_shared<PliLog>(), clock), tx, ssrc,
                                       std::make_shared<LastPli>(), stats));
  EXPECT_EQ(ssrc->load(), 7u);
  EXPECT_EQ(audio->reads(), 0u);

  auto video = std::make_shared<ScriptedTrack>(at_once({1, 2}), clock, "video");
  testing::run(rt, handle_remote_track(video, recording_writer(std::make_shared<PliLog>(), clock), std::move(tx), ssrc,
                                       std::make_shared<LastPli>(), stats));
  EXPECT_EQ(ssrc->load(), 0xC0FFEEu);
  std::size_t samples = 0;
  while (auto event = testing::run(rt, rx.recv())) ++samples;  // ends when the loop has let its sender go
  EXPECT_EQ(samples, 2u);
  // Both calls share these counters, so 2 also confirms that the audio packet was not counted.
  EXPECT_EQ(stats->pkts.load(), 2u);
}

}  // namespace
}  // namespace rc_net
