// The host's RTCP reader turns every PLI into a keyframe request and nothing else into one. The
// sender is a scripted stand-in: the exact batches a viewer would send, then the read error that a
// closed connection gives.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <rtc/rtp_sender.h>

#include "peer/sender_rtcp.h"
#include "session_test_support.h"

namespace rc_net {
namespace {

// Hands out each batch once and in order. The error after the last batch is what ends the reader,
// so read_all can run it to completion without a timeout.
class ScriptedSender final : public rtc::RtpSender {
 public:
  explicit ScriptedSender(std::deque<std::vector<rtc::RtcpPacket>> batches) : batches_(std::move(batches)) {}
  std::shared_ptr<rtc::SampleTrack> track() const override { return nullptr; }
  boost::asio::awaitable<rtc::RtpResult<rtc::RtcpReadResult>> read_rtcp() override {
    // This test must come first, because front() on an empty deque is undefined.
    if (batches_.empty()) co_return rtc::RtpError{"closed"};
    rtc::RtcpReadResult r;
    r.packets = std::move(batches_.front());
    batches_.pop_front();
    co_return r;
  }

 private:
  std::deque<std::vector<rtc::RtcpPacket>> batches_;
};

struct Outcome {
  bool keyframe_requested;
  std::uint64_t pli_received;
  std::string printed;
};

// The flag and the counters are shared with the reader and kept here, so they can still be read
// after it has finished. Capturing starts before the run, so every line the reader prints is
// caught.
Outcome read_all(std::deque<std::vector<rtc::RtcpPacket>> batches) {
  runtime::Runtime rt(2);
  auto kf = std::make_shared<std::atomic<bool>>(false);
  auto stats = std::make_shared<RxStats>();
  ::testing::internal::CaptureStderr();
  testing::run(rt, read_sender_rtcp(std::make_shared<ScriptedSender>(std::move(batches)), kf, stats));
  return {kf->load(), stats->pli_received.load(), ::testing::internal::GetCapturedStderr()};
}

TEST(SenderRtcp, EveryPliRequestsAKeyframeAndNothingElseDoes) {
  const rtc::PictureLossIndication pli{1, 2};
  const rtc::ReceiverReport rr{};
  // A full intra request also asks for a keyframe in RTCP terms, but the reader is expected to act
  // on PLIs alone.
  const rtc::FullIntraRequest fir{1, 2, {{2, 1}}};
  const rtc::TransportLayerCc twcc{};
  struct Case {
    const char* name;
    std::deque<std::vector<rtc::RtcpPacket>> batches;
    bool keyframe;
    std::uint64_t plis;
  };
  // The last number counts PLIs, not batches: two in one batch and two spread over three batches
  // both give 2.
  const Case cases[] = {
      {"report and two PLIs", {{rr, pli, pli}}, true, 2},
      {"feedback only", {{twcc}}, false, 0},
      {"full intra request alone", {{fir}}, false, 0},
      {"PLIs across batches", {{pli}, {rr}, {pli, twcc}}, true, 2},
      {"nothing before the read fails", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read_all(c.batches);
    EXPECT_EQ(o.keyframe_requested, c.keyframe);
    EXPECT_EQ(o.pli_received, c.plis);
    std::string lines;
    // The total runs on across batches, starting at 1. With no PLIs the expected text stays empty,
    // so the comparison also checks that the reader prints nothing.
    for (std::uint64_t n = 1; n <= c.plis; ++n) lines += "[rc-net] PLI received (total " + std::to_string(n) + ") -> keyframe requested\n";
    EXPECT_EQ(o.printed, lines);
  }
}

}  // namespace
}  // namespace rc_net
