/*
 * Checks the one-reply rule of Responder: copies share one request, the first reply through any of
 * them is delivered, and the last copy to go unanswered delivers an error. Each test collects
 * deliveries in a Sink and counts them after the responders are gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/shell/responder.h"

namespace kelvora::shell {
namespace {

// The returned function keeps a pointer to this object, so the Sink must outlive all responders
// made with it; the tests' inner blocks see to that.
struct Sink {
  std::mutex mutex;
  std::vector<Reply> replies;
  Responder::Deliver deliver() {
    return [this](Reply r) {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(r));
    };
  }
};

TEST(Responder, TakesOnlyTheFirstReply) {
  Sink sink;
  {
    Responder responder("cmd", sink.deliver());
    Responder copy = responder;
    copy.bytes({1, 2, 3});
    responder.json("1");
    responder.error("late");
    // The reply went through the copy, yet the original knows of it.
    EXPECT_TRUE(responder.answered());
  }
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_EQ(sink.replies[0].kind, Reply::Kind::bytes);
  EXPECT_EQ(sink.replies[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Responder, LastCopyDroppedUnansweredAnswersWithAnError) {
  Sink sink;
  {
    Responder responder("take_frame", sink.deliver());
    Responder copy = responder;
    { Responder moved = std::move(copy); }
    EXPECT_TRUE(sink.replies.empty()) << "answered while a copy was still alive";
  }
  ASSERT_EQ(sink.replies.size(), 1u);
  EXPECT_EQ(sink.replies[0].kind, Reply::Kind::error);
  EXPECT_EQ(sink.replies[0].text, "command take_frame ended without a reply");
}

TEST(Responder, CopiesRacingOnThreadsDeliverExactlyOnce) {
  // Repeated because a single round could miss a bad interleaving.
  for (int round = 0; round < 50; ++round) {
    Sink sink;
    {
      Responder responder("race", sink.deliver());
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([copy = responder, i] { copy.json(std::to_string(i)); });
      for (auto& t : threads) t.join();
    }
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_EQ(sink.replies[0].kind, Reply::Kind::json);
  }
}

}  // namespace
}  // namespace kelvora::shell
