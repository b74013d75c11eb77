// Tests of the received rate.
#include "desktop/ratectl/received_rate.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ratectl/gcc_feedback.h"

namespace kelvora::ratectl {
namespace {

// A window's bytes times 8 over its milliseconds give kbit/s directly; the second window's 10000
// bytes make 400, averaged equally with the earlier 1000 into 700.
TEST(GccStep, ReceivedRateIsSmoothedOverWindowsOfTwoHundredMilliseconds) {
  GccState s;
  gcc_take_feedback(s, 100, Feedback(10'000, 0).packets(10, 1000));
  EXPECT_EQ(s.rx_kbps, 0.0);
  // The first measurement is taken whole; averaging it with the initial zero would give 500.
  gcc_take_feedback(s, 300, Feedback(10'000, 0).packets(15, 1000));
  EXPECT_DOUBLE_EQ(s.rx_kbps, 25'000 * 8.0 / 200);  // 1000 kbit/s
  gcc_take_feedback(s, 500, Feedback(10'000, 0).packets(10, 1000));
  EXPECT_DOUBLE_EQ(s.rx_kbps, 0.5 * 1000 + 0.5 * 400);
  EXPECT_EQ(s.rate_bytes, 0u);
}

}  // namespace
}  // namespace kelvora::ratectl
