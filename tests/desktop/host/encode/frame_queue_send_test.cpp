// The frame queue of two: a full queue drops and counts, durations are clamped, a drop does not
// move the time of the last accepted frame, and after a drop only a key frame goes, asked for
// only once the queue can take it.
#include <desktop/host/encode/frame_queue.h>

#include <gtest/gtest.h>

#include <runtime/runtime.h>

#include "capture_test_run.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FrameQueue, DurationIsClampedToFiveAndFiveHundredMs) {
  struct Case {
    Clock::duration elapsed;
    std::chrono::nanoseconds want;
  } cases[] = {{4ms, 5ms}, {5ms, 5ms}, {33ms, 33ms}, {500ms, 500ms}, {2s, 500ms}, {Clock::duration::zero(), 5ms}};
  for (const auto& c : cases) EXPECT_EQ(frame_duration(c.elapsed), c.want) << c.elapsed.count();
}

TEST(FrameQueue, FullQueueDropsAndCountsWithoutMovingLastSent) {
  runtime::Runtime rt(2);
  auto [tx, rx] = make_frame_queue();
  testing::LogLines log;
  const Clock::time_point t0 = Clock::now();
  FrameSender sender(std::move(tx), log.fn(), t0);

  EXPECT_TRUE(send_encoded_frame(sender, {1}, true, t0 + 40ms));
  EXPECT_TRUE(send_encoded_frame(sender, {2}, false, t0 + 80ms));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(send_encoded_frame(sender, {9}, false, t0 + 120ms + i * 30ms));
  EXPECT_EQ(sender.dropped, 3u);
  EXPECT_EQ(log.copy(), std::vector<std::string>{"[host] video send backlog: 1 frames dropped so far"});

  auto first = runtime::block_on(rt, rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(first->duration, 40ms);
  // The next accepted frame spans the time since the last accepted one, across the drops.
  EXPECT_TRUE(send_encoded_frame(sender, {3}, true, t0 + 300ms));
  runtime::block_on(rt, rx.recv());
  auto third = runtime::block_on(rt, rx.recv());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->data, std::vector<std::uint8_t>{3});
  EXPECT_EQ(third->duration, 220ms);
}

// A frame dropped breaks the viewer's chain of references, so a key frame is owed; it is asked
// for only when the queue has room to take it (forced key frames dropped one after another
// would each cost the encoder many frames' budget), and until one is accepted the frames that
// build on the dropped one are dropped too.
TEST(FrameQueue, AfterADropOnlyAKeyFrameGoesAndItIsAskedForOnceTheQueueHasRoom) {
  runtime::Runtime rt(2);
  auto [tx, rx] = make_frame_queue();
  testing::LogLines log;
  FrameSender sender(std::move(tx), log.fn());
  const auto take = [&rx = rx, &rt] {
    auto frame = runtime::block_on(rt, rx.recv());
    return frame ? frame->data.front() : std::uint8_t{0};
  };

  EXPECT_TRUE(send_encoded_frame(sender, {1}, true));
  EXPECT_TRUE(send_encoded_frame(sender, {2}, false));
  EXPECT_FALSE(keyframe_owed(sender)) << "nothing was dropped";
  EXPECT_FALSE(send_encoded_frame(sender, {3}, false));
  EXPECT_FALSE(send_encoded_frame(sender, {4}, true));
  EXPECT_FALSE(keyframe_owed(sender)) << "the queue is still full: a key frame would be dropped too";

  EXPECT_EQ(take(), 1);
  EXPECT_TRUE(keyframe_owed(sender));
  EXPECT_FALSE(send_encoded_frame(sender, {5}, false)) << "builds on a dropped frame";
  EXPECT_EQ(sender.dropped, 3u);
  EXPECT_TRUE(keyframe_owed(sender));
  EXPECT_TRUE(send_encoded_frame(sender, {6}, true));
  EXPECT_FALSE(keyframe_owed(sender)) << "the key frame was accepted";

  EXPECT_EQ(take(), 2);
  EXPECT_TRUE(send_encoded_frame(sender, {7}, false));
  EXPECT_EQ(take(), 6);
  EXPECT_EQ(take(), 7);
  EXPECT_EQ(sender.dropped, 3u);
  EXPECT_EQ(log.copy(), std::vector<std::string>{"[host] video send backlog: 1 frames dropped so far"});
}

TEST(FrameQueue, BacklogLineAtEvery150thDropAndAfterTheReceiverIsGone) {
  auto [tx, rx] = make_frame_queue();
  testing::LogLines log;
  FrameSender sender(std::move(tx), log.fn());
  { FrameRx gone = std::move(rx); }
  for (int i = 0; i < 300; ++i) send_encoded_frame(sender, {0}, i % 2 == 0);
  EXPECT_EQ(sender.dropped, 300u);
  EXPECT_FALSE(keyframe_owed(sender)) << "nobody takes a key frame";
  EXPECT_EQ(log.copy(), (std::vector<std::string>{"[host] video send backlog: 1 frames dropped so far",
                                                  "[host] video send backlog: 150 frames dropped so far",
                                                  "[host] video send backlog: 300 frames dropped so far"}));
}

}  // namespace
}  // namespace kelvora
