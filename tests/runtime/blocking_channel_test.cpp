/*
 * Exercises a bounded queue between one sender and one receiver: what push reports when the queue
 * is full, what each end sees once the other is destroyed, and that recv blocks its thread. Ends
 * are destroyed by moving them into a local of an inner scope, which fixes the moment they go
 * away. Only the last test needs a second thread.
 */
#include "runtime/blocking_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using runtime::blocking_channel;
using runtime::OnSenderGone;
using runtime::Pushed;
using runtime::WhenFull;

namespace {

// Takes what is queued now without blocking: try_recv gives nullopt on an empty queue, which ends
// the loop.
std::vector<int> drain(runtime::BlockingReceiver<int>& rx) {
  std::vector<int> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

}  // namespace

TEST(BlockingChannel, AFullQueueDropsItsOldestOrRefusesTheNewItem) {
  {
    auto [tx, rx] = blocking_channel<int>({.capacity = 2, .when_full = WhenFull::drop_oldest});
    EXPECT_EQ(tx.push(1), Pushed::queued);
    EXPECT_EQ(tx.push(2), Pushed::queued);
    // Pushing 3 evicts 1 and pushing 4 evicts 2, so 3 and 4 remain, still in order.
    EXPECT_EQ(tx.push(3), Pushed::dropped_oldest);
    EXPECT_EQ(tx.push(4), Pushed::dropped_oldest);
    EXPECT_EQ(rx.queued(), 2u);
    EXPECT_EQ(drain(rx), (std::vector<int>{3, 4}));
    EXPECT_EQ(rx.queued(), 0u);
  }
  {
    auto [tx, rx] = blocking_channel<int>({.capacity = 2, .when_full = WhenFull::refuse});
    EXPECT_EQ(tx.push(1), Pushed::queued);
    EXPECT_EQ(tx.push(2), Pushed::queued);
    EXPECT_EQ(tx.push(3), Pushed::dropped_full) << "the first refusal of a run";
    EXPECT_EQ(tx.push(4), Pushed::still_full);
    // send tells only whether the receiver is still there. The 5 is not queued, as the drain below
    // shows.
    EXPECT_TRUE(tx.send(5)) << "a refused item still counts as sent";
    // Taking 1 frees a slot, which 6 then fills; 7 meets a full queue again and starts a new run
    // of refusals.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(tx.push(6), Pushed::queued);
    EXPECT_EQ(tx.push(7), Pushed::dropped_full) << "a queued item ends the run";
    EXPECT_EQ(drain(rx), (std::vector<int>{2, 6}));
  }
  {
    auto [tx, rx] = blocking_channel<int>({.capacity = 0});
    EXPECT_EQ(tx.push(1), Pushed::queued) << "a capacity of 0 holds one";
    EXPECT_EQ(tx.push(2), Pushed::dropped_full);
  }
}

TEST(BlockingChannel, TheEndOfTheSenderDrainsOrDiscardsWhatIsQueued) {
  for (const OnSenderGone rule : {OnSenderGone::drain, OnSenderGone::discard}) {
    auto [tx, rx] = blocking_channel<int>({.on_sender_gone = rule});
    tx.push(1);
    tx.push(2);
    { auto gone = std::move(tx); }
    if (rule == OnSenderGone::drain) {
      EXPECT_EQ(rx.recv(), 1);
      EXPECT_EQ(rx.recv(), 2);
    }
    // Under discard this is the first recv, so the two queued items must already be gone. Under
    // drain they have just been taken. With no sender left, recv returns instead of waiting.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

TEST(BlockingChannel, TheEndOfTheReceiverFailsEveryLaterPushAndFreesTheQueue) {
  auto [tx, rx] = blocking_channel<std::shared_ptr<int>>({.capacity = 4});
  auto item = std::make_shared<int>(7);
  // The weak pointer does not keep the item alive. Once item is moved into the channel, the queue
  // is the only owner, so expiry proves the queue was freed.
  std::weak_ptr<int> watched = item;
  EXPECT_EQ(tx.push(std::move(item)), Pushed::queued);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watched.expired()) << "what was queued is dropped with the receiver";
  EXPECT_EQ(tx.push(std::make_shared<int>(8)), Pushed::closed);
  EXPECT_FALSE(tx.send(std::make_shared<int>(9)));
}

TEST(BlockingChannel, RecvBlocksItsThreadUntilAnItemOrTheEnd) {
  auto [tx, rx] = blocking_channel<std::string>();
  std::atomic<int> got{0};
  std::vector<std::string> items;
  // The receiver moves into the thread's closure, and the lambda is mutable because recv is called
  // on that captured object.
  std::thread receiver([rx = std::move(rx), &got, &items]() mutable {
    while (auto item = rx.recv()) {
      items.push_back(std::move(*item));
      got.fetch_add(1);
    }
  });
  tx.push("a");
  // Waits up to 2000 x 5 ms = 10 s for the first item, so that "b" is pushed only after "a" was
  // consumed and the receiver has gone back for more. The atomic counter is polled because items
  // may not be read before the join.
  for (int i = 0; i < 2000 && got.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got.load(), 1);
  tx.push("b");
  { auto gone = std::move(tx); }
  receiver.join();  // ends once the sender is gone and the queue is drained
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
}
