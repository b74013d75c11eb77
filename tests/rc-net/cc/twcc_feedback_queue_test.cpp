// The shared queue of feedback results: draining, the cap and the running total.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rc-net/cc/twcc_feedback.h"

namespace rc_net {
namespace {

// The numbers run without gaps, so lost or reordered results show up in seq, and two published
// batches can be compared with one longer run.
std::vector<TwccResult> numbered(std::uint64_t first, std::size_t count) {
  std::vector<TwccResult> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(TwccResult{first + i, 0, 0, 1, true});
  return out;
}

TEST(TwccFeedbackQueue, DrainTakesEverythingOldestFirstAndTheTotalKeepsCounting) {
  TwccFeedback feedback;
  EXPECT_TRUE(drain_twcc(feedback).empty());
  EXPECT_EQ(twcc_total(feedback), 0u);
  twcc_publish(feedback, numbered(1, 2));
  twcc_publish(feedback, numbered(3, 1));
  // Publishing an empty batch changes neither the queue nor the total.
  twcc_publish(feedback, {});
  EXPECT_EQ(drain_twcc(feedback), numbered(1, 3));
  EXPECT_TRUE(drain_twcc(feedback).empty());
  // The total survives both drains: it counts what was published, not what is still queued.
  EXPECT_EQ(twcc_total(feedback), 3u);
}

TEST(TwccFeedbackQueue, KeepsTheNewestResultsAndCountsTheDroppedOnes) {
  struct Case {
    const char* name;
    std::size_t held, added, total, first_kept;
  };
  // The cap is 4096, and the first number kept equals the count dropped: 4150 - 4096 = 54 and 5000
  // - 4096 = 904. The total still includes the dropped results.
  const Case cases[] = {
      {"100 onto 4,050", 4050, 100, 4150, 54},
      {"one message larger than the cap", 0, 5000, 5000, 904},
      {"exactly the cap", 4000, 96, 4096, 0},
  };
  for (const auto& c : cases) {
    TwccFeedback feedback;
    // With nothing held, the oversized message meets an empty queue, so the cap has to cut within
    // a single batch.
    if (c.held) twcc_publish(feedback, numbered(0, c.held));
    twcc_publish(feedback, numbered(c.held, c.added));
    const auto queued = drain_twcc(feedback);
    ASSERT_EQ(queued.size(), twcc_results_cap) << c.name;
    EXPECT_EQ(queued.front().seq, c.first_kept) << c.name;
    EXPECT_EQ(queued.back().seq, c.held + c.added - 1) << c.name;
    EXPECT_EQ(twcc_total(feedback), c.total) << c.name;
  }
}

}  // namespace
}  // namespace rc_net
