/*
 * Checks the exact text of the rate control's telemetry events. The viewer-side format is fixed by
 * comparing whole strings, so a changed key order, number format or escape fails a test. The
 * delay-based event is built from one sample report that the tests alter field by field, the
 * loss-based one from an event value, and the fall-back notice is a constant.
 */
#include "desktop/ratectl/rate_control_telemetry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelvora::ratectl {
namespace {

// Several values sit where rounding shows: 4.25 must become 4.3, 2449.5 must become 2450, and
// 29.96 must become 30.0 with its decimal kept.
GccReport sample_report() {
  return GccReport{.cap_kbps = 12000,
                   .cpu_ms = 4.25,
                   .enc_fps = 30,
                   .fps = 30,
                   .jb = 12,
                   .kbps = 2700,
                   .loss_pct = 0,
                   .lost = 1,
                   .meas_kbps = 2449.5,
                   .prio = "AboveNormal",
                   .pulled_fps = 29.96,
                   .width = 1920,
                   .height = 1080,
                   .q = -1,
                   .reason = "increase-mult",
                   .refine = 0,
                   .rx_fps = 29.5,
                   .usage = "normal"};
}

TEST(RateControlTelemetry, DelayBasedEventHasKeysInByteOrderAndOneDecimalNumbers) {
  // The event name is passed apart from the report, whose own reason fills a second key. Width and
  // height are joined into the single px value.
  EXPECT_EQ(capture_event_json(sample_report(), "increase-mult"),
            R"({"cap":12000,"cc":"gcc","cpu_ms":4.3,"enc_fps":30.0,"ev":"increase-mult","fps":30,"jb":12,)"
            R"("kbps":2700,"lossPct":0.0,"lost":1,"meas":2450,"prio":"AboveNormal","pulled":30.0,"px":"1920x1080",)"
            R"("q":-1,"reason":"increase-mult","refine":0,"rx_fps":29.5,"t":"abr","usage":"normal"})");
}

TEST(RateControlTelemetry, DelayBasedEventWritesNonFiniteAsNullAndEscapesStrings) {
  GccReport r = sample_report();
  r.enc_fps = std::numeric_limits<double>::infinity();
  r.cpu_ms = std::nan("");
  r.meas_kbps = std::nan("");
  // -0.25 is exact in binary, so it is a true half: rounding to even would give -0.2, while away
  // from zero gives the -0.3 expected below.
  r.loss_pct = -0.25;  // halves away from zero
  r.prio = "a\"b";
  const std::string text = capture_event_json(r, "hold");
  EXPECT_NE(text.find(R"("cpu_ms":null,"enc_fps":null,"ev":"hold")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lossPct":-0.3,)"), std::string::npos) << text;
  // The measured rate is written as a whole number, and here NaN becomes 0 instead of the null
  // used for the decimal fields.
  EXPECT_NE(text.find(R"("meas":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("prio":"a\"b")"), std::string::npos) << text;
}

TEST(RateControlTelemetry, LossBasedEventFollowsItsTemplate) {
  // The keys keep the template's order here, not byte order, and the two rates keep one decimal
  // even when whole, as in 30.0. An empty reason is written as an empty string, not left out.
  EXPECT_EQ(abr_event_text(AbrEvent{"cut", 3500, 30, "loss", 10, 29.5f, 30.0f, 120, 12000}),
            R"({"t":"abr","ev":"cut","kbps":3500,"fps":30,"reason":"loss","lost":10,"rx_fps":29.5,"enc_fps":30.0,"jb":120,"cap":12000})");
  EXPECT_EQ(abr_event_text(AbrEvent{"hold", 5000, 30, "", 0, 0.0f, 0.0f, 0, 12000}),
            R"({"t":"abr","ev":"hold","kbps":5000,"fps":30,"reason":"","lost":0,"rx_fps":0.0,"enc_fps":0.0,"jb":0,"cap":12000})");
}

TEST(RateControlTelemetry, FallbackNotice) {
  EXPECT_EQ(kFallbackText, R"({"t":"cc","ev":"fallback","reason":"no-twcc"})");
}

}  // namespace
}  // namespace kelvora::ratectl
