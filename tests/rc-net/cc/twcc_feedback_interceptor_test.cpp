// The feedback interceptor's binding of local streams and what its writer records.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "interceptor_harness.h"
#include "rc-net/cc/twcc_feedback_interceptor.h"
#include "rtc/header_extension.h"
#include "rtc/pacing.h"

namespace rc_net {
namespace {

rtc::StreamHeaderExtension transport_cc(int id) { return {std::string(rtc::transport_cc_extension_uri), id}; }
rtc::StreamHeaderExtension playout(int id) { return {std::string(rtc::playout_delay_extension_uri), id}; }

rtc::StreamInfo stream(std::vector<rtc::StreamHeaderExtension> extensions) {
  rtc::StreamInfo info;
  info.ssrc = 0x55;
  info.rtp_header_extensions = std::move(extensions);
  return info;
}

// A packet with the given header-extension elements and a 10-byte payload.
rtc::RtpPacket packet(std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> elements) {
  rtc::RtpPacket p;
  p.header.ssrc = 0x55;
  p.payload.assign(10, 0);
  for (const auto& [id, bytes] : elements) EXPECT_TRUE(p.header.set_extension(id, bytes));
  return p;
}

struct Bound {
  std::shared_ptr<TwccState> state = new_twcc_state(std::make_shared<TwccFeedback>());
  TwccFeedbackInterceptor interceptor{state};
  rtc::test::InterceptorHarness harness;
  std::vector<rtc::RtpPacket>& wire = harness.rtp_out;

  std::shared_ptr<rtc::RtpWriter> bind(const rtc::StreamInfo& info) { return harness.local_stream(interceptor, info); }
  std::vector<std::uint64_t> recorded() {
    std::vector<std::uint64_t> keys;
    for (const auto& [seq, sent] : state->sent.lock()->history) keys.push_back(seq);
    return keys;
  }
};

TEST(TwccFeedbackInterceptor, LearnsTheTransportWideIdFromEachBoundStream) {
  struct Case {
    const char* name;
    std::vector<rtc::StreamHeaderExtension> extensions;
    unsigned expected;
  };
  // Each stream is bound after one that negotiated id 5.
  const Case cases[] = {
      {"a new id replaces the earlier one", {transport_cc(7)}, 7},
      {"the last match wins", {transport_cc(7), playout(3), transport_cc(9)}, 9},
      {"without a match the earlier id stays", {playout(3)}, 5},
      // Its low bits would pick another extension's element and record a wrong number.
      {"an id a header cannot carry is not taken", {transport_cc(259)}, 5},
      {"nor is a negative one", {transport_cc(-1)}, 5},
  };
  for (const auto& c : cases) {
    Bound b;
    b.bind(stream({transport_cc(5)}));
    b.bind(stream(c.extensions));
    b.interceptor.unbind_local_stream(stream(c.extensions));
    EXPECT_EQ(b.state->ext_id.load(), c.expected) << c.name;
  }
}

TEST(TwccFeedbackInterceptor, RecordsOnlyPacketsCarryingTheNegotiatedNumberAndPassesEveryPacketOn) {
  struct Case {
    const char* name;
    std::vector<rtc::StreamHeaderExtension> negotiated;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> elements;
    std::vector<std::uint64_t> recorded;
  };
  const Case cases[] = {
      {"carries the number", {transport_cc(5)}, {{5, {0x01, 0x02}}}, {0x0102}},
      {"nothing negotiated", {}, {{5, {0x01, 0x02}}}, {}},
      {"no element with the id", {transport_cc(5)}, {{3, {0x01, 0x02}}}, {}},
      {"element shorter than two bytes", {transport_cc(5)}, {{5, {0x01}}}, {}},
      {"an unusable id stays unrecorded", {transport_cc(259)}, {{3, {0x01, 0x02}}}, {}},
  };
  for (const auto& c : cases) {
    Bound b;
    auto writer = b.bind(stream(c.negotiated));
    const auto sent = packet(c.elements);
    ASSERT_TRUE(writer->write(sent, {})) << c.name;
    EXPECT_EQ(b.recorded(), c.recorded) << c.name;
    ASSERT_EQ(b.wire.size(), 1u) << c.name;
    EXPECT_EQ(b.wire[0], sent) << c.name;
  }
}

// The rate control waits for feedback only once media went out: every packet the layer below took
// counts, also one without the transport-wide number (no feedback can come for it, and the wait for
// it must start all the same), and a write the layer below refused does not.
TEST(TwccFeedbackInterceptor, NotesMediaSentOnceAWriteBelowWentThrough) {
  struct Case {
    const char* name;
    std::vector<rtc::StreamHeaderExtension> negotiated;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> elements;
    bool write_goes_through;
    bool media_sent;
  };
  const Case cases[] = {
      {"a numbered packet", {transport_cc(5)}, {{5, {0x01, 0x02}}}, true, true},
      {"nothing negotiated", {}, {{5, {0x01, 0x02}}}, true, true},
      {"no element with the id", {transport_cc(5)}, {{3, {0x01, 0x02}}}, true, true},
      {"a numbered packet the layer below refused", {transport_cc(5)}, {{5, {0x01, 0x02}}}, false, false},
      {"an unnumbered packet the layer below refused", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    auto feedback = std::make_shared<TwccFeedback>();
    TwccFeedbackInterceptor interceptor{new_twcc_state(feedback)};
    auto writer = interceptor.bind_local_stream(
        stream(c.negotiated), rtc::make_rtp_writer([&](rtc::RtpPacket, const rtc::Attributes&) {
          if (!c.write_goes_through) return rtc::RtpResult<std::size_t>(rtc::RtpError{"transport closed"});
          return rtc::RtpResult<std::size_t>(std::size_t(1));
        }));
    EXPECT_FALSE(twcc_media_sent(*feedback)) << c.name << ": before any packet";
    EXPECT_EQ(bool(writer->write(packet(c.elements), {})), c.write_goes_through) << c.name;
    EXPECT_EQ(twcc_media_sent(*feedback), c.media_sent) << c.name;
  }
}

}  // namespace
}  // namespace rc_net

namespace rc_net {
namespace {

// Below the chain a pacer holds packets back: the recorded send time is the departure it reports,
// and a packet it drops unsent leaves the history.
TEST(TwccFeedbackInterceptor, SendTimeIsTheDepartureAPacerReportsAndADroppedPacketIsForgotten) {
  auto state = new_twcc_state(std::make_shared<TwccFeedback>());
  TwccFeedbackInterceptor interceptor{state};
  std::vector<rtc::DepartureHook> held;
  auto writer = interceptor.bind_local_stream(
      stream({transport_cc(3)}), rtc::make_rtp_writer([&](rtc::RtpPacket, const rtc::Attributes& attributes) {
        const std::any* hook = attributes.get(rtc::departure_attribute);
        EXPECT_NE(hook, nullptr);
        if (hook) held.push_back(std::any_cast<rtc::DepartureHook>(*hook));
        return rtc::RtpResult<std::size_t>(std::size_t(1));
      }));
  ASSERT_TRUE(writer->write(packet({{3, {0, 7}}}), {}));
  ASSERT_TRUE(writer->write(packet({{3, {0, 8}}}), {}));
  ASSERT_EQ(held.size(), 2u);

  held[0](state->start + std::chrono::milliseconds(250));
  held[1](std::nullopt);
  const auto history = state->sent.lock()->history;
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(history.begin()->first, 7u);
  EXPECT_EQ(history.begin()->second.send_us, 250'000u);
  EXPECT_EQ(history.begin()->second.size, 22u);
}

}  // namespace
}  // namespace rc_net
