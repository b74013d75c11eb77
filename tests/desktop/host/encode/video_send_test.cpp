// The video send task against a session whose data channel, writes and close the test drives.
#include <desktop/host/encode/video_send.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <runtime/runtime.h>

#include "capture_test_run.h"
#include "host/session/fake_host_link.h"
#include "wait_until.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using testing::count_prefix;
using testing::FakeHostLink;

// One send task over a fake session, with the encode side's end of the frame queue.
struct SendRig {
  SendRig() {
    auto [tx, rx] = make_frame_queue();
    sender.emplace(std::move(tx), log->fn());
    rx_.emplace(std::move(rx));
  }
  void start(bool diag = false) {
    VideoSendOptions options;
    options.log = log->fn();
    options.diag = diag;
    runtime::spawn(rt.executor(), [](SendRig* self, FrameRx frames, VideoSendOptions o) -> runtime::Task<void> {
      co_await video_send_loop(self->link, std::move(frames), self->gen, 5, std::move(o));
      self->ended.store(true);
    }(this, std::move(*rx_), std::move(options)));
  }
  // Every frame offered is a key frame, so that one accepted after drops goes too.
  bool offer(std::uint8_t tag) { return send_encoded_frame(*sender, std::vector<std::uint8_t>{tag, 1, 2}, true); }
  bool end_wait() { return wait_until([&] { return ended.load(); }); }

  runtime::Runtime rt{2};
  std::shared_ptr<FakeHostLink> link = std::make_shared<FakeHostLink>();
  SessionGen gen = std::make_shared<std::atomic<std::uint64_t>>(5);
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::optional<FrameSender> sender;
  std::atomic<bool> ended{false};

 private:
  std::optional<FrameRx> rx_;
};

TEST(VideoSend, FramesBeforeTheChannelOpensWaitTwoDeepThenGoFirst) {
  SendRig rig;
  rig.start();
  EXPECT_TRUE(rig.offer(1));
  EXPECT_TRUE(rig.offer(2));
  EXPECT_FALSE(rig.offer(3));
  EXPECT_FALSE(rig.offer(4));
  EXPECT_EQ(rig.sender->dropped, 2u);
  EXPECT_EQ(count_prefix(rig.log->copy(), "[host] video send backlog: 1 frames dropped so far"), 1u);
  EXPECT_TRUE(rig.link->videos().empty()) << "nothing is written before the channel opens";

  rig.link->set_open();
  ASSERT_TRUE(wait_until([&] { return rig.link->videos().size() == 2; }));
  ASSERT_TRUE(wait_until([&] { return rig.offer(5); }));
  ASSERT_TRUE(wait_until([&] { return rig.link->videos().size() == 3; }));
  const auto videos = rig.link->videos();
  EXPECT_EQ(videos[0].data[0], 1);
  EXPECT_EQ(videos[1].data[0], 2);
  EXPECT_EQ(videos[2].data[0], 5);
  for (const auto& v : videos) {
    EXPECT_GE(v.duration, 5ms);
    EXPECT_LE(v.duration, 500ms);
  }

  // The encode thread ends: the task takes what is queued, exits and retires its generation.
  rig.sender.reset();
  ASSERT_TRUE(rig.end_wait());
  EXPECT_EQ(rig.gen->load(), 6u);
  EXPECT_EQ(count_prefix(rig.log->copy(), "[host] session transport closed - capture stopped (gen 5 reaped)"), 1u);
}

TEST(VideoSend, AFailureRunIsForgivenBySuccessUntilItReachesThreeHundred) {
  SendRig rig;
  rig.link->set_open();
  rig.start();
  const auto feed = [&](std::uint64_t written, std::uint64_t failed) {
    return wait_until([&] {
      if (rig.link->videos().size() >= written && rig.link->failed_videos() >= failed) return true;
      rig.offer(9);
      std::this_thread::sleep_for(1ms);
      return false;
    }, 60s);
  };
  // 299 failures, then a success: no close, and the run starts again.
  rig.link->fail_next_videos(299);
  ASSERT_TRUE(feed(1, 299));
  EXPECT_EQ(rig.link->closes(), 0);
  auto lines = rig.log->copy();
  EXPECT_EQ(count_prefix(lines, "[host] send_video error #1: track write failed"), 1u);
  EXPECT_EQ(count_prefix(lines, "[host] send_video error #100: "), 1u);
  EXPECT_EQ(count_prefix(lines, "[host] send_video error #200: "), 1u);
  EXPECT_EQ(count_prefix(lines, "[host] send_video error #"), 3u);

  // 300 in a row: the 300th is logged, then the session is closed and the generation retired.
  rig.link->fail_next_videos(300);
  ASSERT_TRUE(feed(1, 599));
  ASSERT_TRUE(rig.end_wait());
  EXPECT_EQ(rig.link->closes(), 1);
  lines = rig.log->copy();
  EXPECT_EQ(count_prefix(lines, "[host] send_video error #1: "), 2u);
  EXPECT_EQ(count_prefix(lines, "[host] send_video error #300: track write failed"), 1u);
  const auto closing = std::find(lines.begin(), lines.end(), "[host] send_video failing persistently - closing session");
  ASSERT_NE(closing, lines.end());
  EXPECT_EQ(*(closing - 1), "[host] send_video error #300: track write failed");
  EXPECT_EQ(*(closing + 1), "[host] session transport closed - capture stopped (gen 5 reaped)");
  EXPECT_EQ(rig.gen->load(), 6u);
}

TEST(VideoSend, SessionClosingEndsTheTaskBeforeOrAfterTheChannelOpened) {
  for (const bool opened : {false, true}) {
    SendRig rig;
    if (opened) rig.link->set_open();
    rig.start();
    rig.link->set_closed();
    ASSERT_TRUE(rig.end_wait()) << opened;
    EXPECT_EQ(rig.gen->load(), 6u) << "its generation is retired, so encode and capture stop";
    EXPECT_TRUE(rig.link->videos().empty());
    // The queue's receiver is gone: every later frame is refused.
    EXPECT_FALSE(rig.offer(1));
  }
}

TEST(VideoSend, ANewerGenerationIsLeftAlone) {
  SendRig rig;
  rig.link->set_open();
  rig.start();
  rig.gen->store(9);  // a newer host start, or the page stopping everything
  rig.link->set_closed();
  ASSERT_TRUE(rig.end_wait());
  EXPECT_EQ(rig.gen->load(), 9u);
  EXPECT_EQ(count_prefix(rig.log->copy(), "[host] session transport closed"), 0u);
}

TEST(VideoSend, DiagnosticsLineComesAsTheChannelOpensAndOnlyWhenOn) {
  for (const bool diag : {false, true}) {
    SendRig rig;
    rig.offer(1);
    rig.start(diag);
    rig.link->set_open();
    ASSERT_TRUE(wait_until([&] { return rig.link->videos().size() == 1; }));
    if (diag) {
      // The counts of a line cover the frames written since the one before.
      ASSERT_TRUE(wait_until([&] {
        const auto l = rig.log->copy();
        return std::find(l.begin(), l.end(), "[diag1s] host sent=1 bytes=3") != l.end();
      }));
    } else {
      std::this_thread::sleep_for(1200ms);
      EXPECT_EQ(count_prefix(rig.log->copy(), "[diag1s]"), 0u);
    }
    rig.link->set_closed();
    ASSERT_TRUE(rig.end_wait());
  }
}

}  // namespace
}  // namespace kelvora
