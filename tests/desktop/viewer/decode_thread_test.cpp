// The decode thread with real components: VP8 frames from the real encoder, the thread's own
// decoder and TurboJPEG compressor, and TurboJPEG's decompressor to look at what was published.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <rc-codec/packed_i420.h>
#include <rc-codec/vp8_encoder.h>
#include <runtime/runtime.h>
#include <runtime/time.h>

#include "desktop/viewer/decode_thread.h"
#include "viewer/flat_frames.h"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

// VP8 frames of flat grey pictures, one level per frame, so a published JPEG tells which frame
// it shows.
class FrameSource {
 public:
  FrameSource(std::size_t w, std::size_t h) : frames_(w, h, 8000, config()) {}

  VideoSample frame(std::uint8_t level, bool keyframe = false) { return frames_.next(level, keyframe); }

 private:
  static rc_codec::EncoderConfig config() {
    rc_codec::EncoderConfig c = kelvora::testing::FlatFrames::fastest();
    c.max_intra_pct = 0;
    return c;
  }
  kelvora::testing::FlatFrames frames_;
};

struct Jpeg {
  int width = 0, height = 0, subsamp = -1;
  double mean_luma = -1;
};

Jpeg inspect(const std::vector<std::uint8_t>& bytes) {
  Jpeg out;
  tjhandle d = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(d, bytes.data(), bytes.size(), &out.width, &out.height, &out.subsamp, &colorspace) == 0) {
    std::vector<unsigned char> gray(static_cast<std::size_t>(out.width) * out.height);
    if (tjDecompress2(d, bytes.data(), bytes.size(), gray.data(), out.width, 0, out.height, TJPF_GRAY, 0) == 0) {
      double sum = 0;
      for (unsigned char g : gray) sum += g;
      out.mean_luma = sum / static_cast<double>(gray.size());
    }
  }
  tjDestroy(d);
  return out;
}

// Collects the thread's log lines.
struct LogLines {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<std::string> matching(const std::string& prefix) {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// One decode thread under test with its channels.
struct Harness {
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::optional<SampleSender> samples;
  std::optional<SampleReceiver> samples_rx;
  std::optional<KeyframeReceiver> keyframes;
  std::optional<KeyframeSender> keyframes_tx;
  std::thread thread;
  std::future<void> done;

  Harness() {
    auto [tx, rx] = make_sample_channel();
    samples.emplace(std::move(tx));
    samples_rx.emplace(std::move(rx));
    auto [ktx, krx] = make_keyframe_channel();
    keyframes.emplace(std::move(krx));
    keyframes_tx.emplace(std::move(ktx));
  }

  DecodeThreadOptions options() {
    DecodeThreadOptions o;
    o.log = [log = log](std::string_view line) {
      std::lock_guard g(log->lock);
      log->lines.emplace_back(line);
    };
    o.diag = false;
    return o;
  }

  void start(DecodeThreadOptions o) {
    std::promise<void> finished;
    done = finished.get_future();
    thread = std::thread([rx = std::move(*samples_rx), ktx = std::move(*keyframes_tx), slot = slot, o = std::move(o),
                          finished = std::move(finished)]() mutable {
      viewer_decode_thread(std::move(rx), std::move(ktx), slot, std::move(o));
      finished.set_value();
    });
    samples_rx.reset();
    keyframes_tx.reset();
  }

  // Waits (bounded) for the next published JPEG and takes it out of the slot.
  std::optional<std::vector<std::uint8_t>> next_jpeg() {
    for (int i = 0; i < 2000; ++i) {
      if (auto jpeg = slot->pull()) return jpeg;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Closes the input and waits (bounded) for the thread to end.
  bool finish() {
    samples.reset();
    const bool ended = done.wait_for(60s) == std::future_status::ready;
    if (ended) thread.join();
    else thread.detach();
    return ended;
  }

  ~Harness() {
    if (thread.joinable()) finish();
  }

  // Every keyframe request the thread sent; call after it ended.
  std::size_t keyframe_requests() {
    runtime::Runtime rt(2);
    std::size_t n = 0;
    while (runtime::block_on(rt, keyframes->recv())) ++n;
    return n;
  }
};

TEST(ViewerDecodeThread, FramesBecomeJpegsInTheSlotWithThePublishedStamp) {
  FrameSource source(320, 240);
  Harness h;
  h.start(h.options());
  for (std::uint8_t level : {60, 200, 120}) {
    SCOPED_TRACE(static_cast<int>(level));
    const std::uint64_t before = runtime::unix_time_ms();
    ASSERT_TRUE(h.samples->send(source.frame(level)));
    const auto jpeg = h.next_jpeg();
    ASSERT_TRUE(jpeg);
    const std::uint64_t after = runtime::unix_time_ms();
    const Jpeg j = inspect(*jpeg);
    EXPECT_EQ(j.width, 320);
    EXPECT_EQ(j.height, 240);
    EXPECT_EQ(j.subsamp, TJSAMP_420);
    EXPECT_NEAR(j.mean_luma, level, 12.0);
    const std::uint64_t stamp = h.slot->last_frame_ms.load();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  ASSERT_TRUE(h.finish());
  EXPECT_EQ(h.keyframe_requests(), 0u);
  EXPECT_TRUE(h.log->matching("[viewer] VP8").empty());
}

TEST(ViewerDecodeThread, OnlyTheNewestPictureOfAWakeIsCompressed) {
  FrameSource source(320, 240);
  Harness h;
  // Five frames wait before the thread's first wake.
  for (std::uint8_t level : {30, 70, 110, 150, 190}) ASSERT_TRUE(h.samples->send(source.frame(level)));
  auto o = h.options();
  o.diag = true;
  o.diag_window = 0ms;  // a one-second line at every wake
  h.start(std::move(o));

  const auto first = h.next_jpeg();
  ASSERT_TRUE(first);
  EXPECT_NEAR(inspect(*first).mean_luma, 190, 12.0);
  ASSERT_TRUE(h.samples->send(source.frame(230)));
  const auto second = h.next_jpeg();
  ASSERT_TRUE(second);
  EXPECT_NEAR(inspect(*second).mean_luma, 230, 12.0);
  ASSERT_TRUE(h.finish());

  // The second wake's line counts the one publish of the first wake.
  const auto lines = h.log->matching("[diag1s] viewer ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[diag1s\] viewer dec=5 disp=0 backlog=5 starve=\d+ms gap=0ms)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[diag1s\] viewer dec=1 disp=1 backlog=1 starve=\d+ms gap=\d+ms)")))
      << lines[1];
}

// Frames that keep arriving while the thread decodes wait for its next wake: a decoder no faster
// than the frames still shows pictures. Here every decode is followed by one more frame before
// the thread can look for the next, so a drain that took them all would never end.
TEST(ViewerDecodeThread, FramesArrivingAsFastAsTheyAreDecodedStillReachTheSlot) {
  FrameSource source(160, 96);
  const VideoSample key = source.frame(150, true);
  Harness h;
  struct Feed {
    std::mutex lock;
    const SampleSender* to = nullptr;
  };
  auto feed = std::make_shared<Feed>();
  feed->to = &*h.samples;
  auto o = h.options();
  o.on_picture = [feed, key](const PictureSeen& seen) {
    if (seen.stage != PictureSeen::Stage::decoded) return;
    std::lock_guard g(feed->lock);
    if (feed->to) (void)feed->to->send(key);
  };
  h.start(std::move(o));
  EXPECT_TRUE(h.samples->send(key));
  const auto jpeg = h.next_jpeg();
  {
    std::lock_guard g(feed->lock);
    feed->to = nullptr;
  }
  ASSERT_TRUE(jpeg);
  EXPECT_NEAR(inspect(*jpeg).mean_luma, 150, 12.0);
  ASSERT_TRUE(h.finish());
}

TEST(ViewerDecodeThread, CorruptFramesAskForKeyframesAndTheThreadGoesOn) {
  FrameSource source(320, 240);
  Harness h;
  h.start(h.options());
  ASSERT_TRUE(h.samples->send(source.frame(80)));
  ASSERT_TRUE(h.next_jpeg());

  const VideoSample garbage(64, 0xff);
  ASSERT_TRUE(h.samples->send(garbage));
  ASSERT_TRUE(h.samples->send(source.frame(210, true)));
  const auto after = h.next_jpeg();
  ASSERT_TRUE(after);
  EXPECT_NEAR(inspect(*after).mean_luma, 210, 12.0);

  // 60 more failures: the 31st and the 61st are logged, each one asks for a keyframe.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(h.samples->send(garbage));
  ASSERT_TRUE(h.finish());
  EXPECT_EQ(h.keyframe_requests(), 61u);
  const std::vector<std::string> want = {
      "[viewer] VP8 decode error #1 -> keyframe requested",
      "[viewer] VP8 decode error #31 -> keyframe requested",
      "[viewer] VP8 decode error #61 -> keyframe requested",
  };
  EXPECT_EQ(h.log->matching("[viewer] VP8"), want);
}

TEST(ViewerDecodeThread, EndsAfterItsInputEndsAndTheQueueIsDecoded) {
  FrameSource source(160, 96);
  Harness h;
  for (std::uint8_t level : {40, 90, 140, 170}) ASSERT_TRUE(h.samples->send(source.frame(level)));
  h.samples.reset();  // the event loop is gone before the thread even starts
  h.start(h.options());
  ASSERT_EQ(h.done.wait_for(60s), std::future_status::ready);
  h.thread.join();
  const auto jpeg = h.slot->pull();
  ASSERT_TRUE(jpeg);
  EXPECT_NEAR(inspect(*jpeg).mean_luma, 170, 12.0);
  EXPECT_EQ(h.keyframe_requests(), 0u);  // ends: the thread's keyframe sender is gone
}

TEST(ViewerDecodeThread, SendingFailsOnceTheThreadHasEnded) {
  auto [tx, rx] = make_sample_channel();
  { SampleReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(VideoSample{1, 2, 3}));
}

// A clock that moves 60 ms at every reading: every JPEG hop takes exactly 60 ms.
DecodeThreadOptions slow_clock(DecodeThreadOptions o) {
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto base = runtime::Clock::now();
  o.now = [ticks, base] { return base + ticks->fetch_add(1) * 60ms; };
  return o;
}

TEST(ViewerDecodeThread, SlowJpegsClimbTheLadderAndTheLastRungShrinksTo1920Wide) {
  FrameSource source(2001, 301);
  Harness h;
  auto o = slow_clock(h.options());
  o.ladder.up_hold_ms = 0;  // one rung per picture
  o.report_window = 0ms;    // a throughput line at every wake
  h.start(std::move(o));

  std::vector<std::pair<int, int>> sizes;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(h.samples->send(source.frame(static_cast<std::uint8_t>(50 + 30 * i))));
    const auto jpeg = h.next_jpeg();
    ASSERT_TRUE(jpeg);
    const Jpeg j = inspect(*jpeg);
    sizes.emplace_back(j.width, j.height);
    EXPECT_NEAR(j.mean_luma, 50 + 30 * i, 12.0);
  }
  ASSERT_TRUE(h.finish());
  const std::vector<std::pair<int, int>> want_sizes = {{2001, 301}, {2001, 301}, {2001, 301}, {1920, 288}, {1920, 288}};
  EXPECT_EQ(sizes, want_sizes);

  const std::vector<std::string> want_ladder = {
      "[viewer] jpeg ladder -> q80 (hop ema 60ms)",
      "[viewer] jpeg ladder -> q70 (hop ema 60ms)",
      "[viewer] jpeg ladder -> q70 downscaled (hop ema 60ms)",
  };
  EXPECT_EQ(h.log->matching("[viewer] jpeg ladder"), want_ladder);

  const auto pumps = h.log->matching("[viewer] pump/5s: ");
  ASSERT_EQ(pumps.size(), 5u);
  const std::regex first(
      R"(\[viewer\] pump/5s: dec=\d+\.\d/s disp=0\.0/s errs=0 backlog_max=1 q=90 jpeg_avg=0ms jpeg_max=0ms starve_max=\d+ms disp_gap_max=0ms)");
  EXPECT_TRUE(std::regex_match(pumps[0], first)) << pumps[0];
  const std::regex second(
      R"(\[viewer\] pump/5s: dec=\d+\.\d/s disp=\d+\.\d/s errs=0 backlog_max=1 q=80 jpeg_avg=60ms jpeg_max=60ms starve_max=\d+ms disp_gap_max=\d+ms)");
  EXPECT_TRUE(std::regex_match(pumps[1], second)) << pumps[1];
  EXPECT_NE(pumps[3].find(" q=70s "), std::string::npos) << pumps[3];
}

}  // namespace
