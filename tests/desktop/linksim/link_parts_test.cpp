// The simulation's own stand-ins, on which the link cases rest: the shaped link keeps tc's
// queue limit and rate, and the encoder's stand-in keeps to its target.
#include <gtest/gtest.h>

#include <vector>

#include "linksim/bottleneck.h"
#include "linksim/frame_source.h"

namespace kelvora::linksim {
namespace {

using namespace std::chrono_literals;

TEST(Bottleneck, HoldsRateTimesLatencyPlusBurstAndLetsItGoAtTheRate) {
  const Time start = Time{} + 1h;
  EventQueue events(start);
  Bottleneck::Settings settings;
  settings.kbps = 2000;
  settings.burst_bytes = 4000;
  settings.latency = 50ms;
  Bottleneck link(events, settings);
  // 2 Mbit/s × 50 ms + 4000 bytes: 16500 bytes, 13 packets of 1250.
  EXPECT_EQ(link.limit_bytes(), 16500u);
  std::vector<Time> left;
  int queued = 0;
  for (int i = 0; i < 20; ++i) queued += link.enter(1250, [&] { left.push_back(events.now()); }) ? 1 : 0;
  EXPECT_EQ(queued, 13) << "the rest finds the queue full";
  events.run_until(start + 1s);
  ASSERT_EQ(left.size(), 13u);
  // The full bucket's 4000 bytes let 3 packets go at once; the other 10 take 5 ms each, less
  // the 250 bytes (1 ms) the bucket had left.
  EXPECT_EQ(left[2], start);
  EXPECT_GT(left[3], start);
  const double rest_ms = std::chrono::duration<double, std::milli>(left[12] - left[2]).count();
  EXPECT_NEAR(rest_ms, 10 * 5.0 - 1, 0.1);

  // A change of rate brings the limit with it.
  link.set_rate(8000);
  EXPECT_EQ(link.limit_bytes(), 54000u);
}

TEST(FrameSource, KeepsToTheTargetWithKeyFramesAtTheirCap) {
  FrameSource source(FrameSourceSettings{}, 1);
  // 2000 kbit/s at 30 frames a second: 8333 bytes a frame; a key frame takes 300 % of it.
  EXPECT_NEAR(double(source.next(2000, 30, true)), 3 * 8333.3, 1.0);
  double bytes = 3 * 8333.3;
  for (int i = 1; i < 60; ++i) bytes += double(source.next(2000, 30, false));
  // The key frame's excess is given back over the next second or so: the two seconds from the
  // key frame on come to the target within a few %, the next two closer still.
  EXPECT_NEAR(bytes * 8 / 2 / 1000, 2000, 60);
  bytes = 0;
  for (int i = 0; i < 60; ++i) bytes += double(source.next(2000, 30, false));
  EXPECT_NEAR(bytes * 8 / 2 / 1000, 2000, 30);
  // A new target counts from the next frame, at the frame rate given (15 at division 2).
  const std::size_t half_rate = source.next(1000, 15, false);
  EXPECT_GE(half_rate, 0.8 * 8333);
  EXPECT_LE(half_rate, 1.2 * 8333 + 1);
}

}  // namespace
}  // namespace kelvora::linksim
