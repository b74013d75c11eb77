/*
 * Pins down how bounded and unbounded channels behave when full, empty or missing one of their
 * ends. The test thread works one end through block_on or try_send while spawned tasks or a plain
 * thread hold the other. An empty optional from a send means the item was accepted, and a filled
 * one carries it back. An end is dropped by moving it into a local of a small block, since a
 * structured binding would otherwise live until the test ends. Joins of waiting tasks have a
 * timeout, so a missed wake-up fails the test instead of hanging it.
 */
#include "runtime/channel.h"

#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using runtime::Task;

namespace {

class Channel : public testing::Test {
protected:
  runtime::Runtime rt{4};
  // Must stay declared after rt, because members are initialised in declaration order and this one
  // reads rt.
  runtime::Executor ex = rt.executor();
};

}  // namespace

TEST_F(Channel, SenderWaitsWhileFullAndResumesOnRecv) {
  auto [tx, rx] = runtime::channel<int>(2);
  std::atomic<int> sent{0};
  // The lambda captures nothing: its closure dies with this statement while the coroutine runs on,
  // and only parameters are kept in the coroutine frame.
  auto producer = runtime::spawn_with_handle(ex, [](runtime::Sender<int> tx, std::atomic<int>& sent) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(co_await tx.send(i), std::nullopt);
      ++sent;
    }
  }(tx, sent));

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sent.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Gives a third send that wrongly got through time to show up; without the pause the check could
  // pass merely because the producer had not got that far.
  runtime::block_on(rt, runtime::sleep(50ms));
  EXPECT_EQ(sent.load(), 2);  // the third send waits for room

  // Taking 0 frees one of the two slots, so the waiting send can queue 2 behind 1.
  auto got = runtime::block_on(rt, rx.recv());
  EXPECT_EQ(got, std::optional<int>(0));
  ASSERT_TRUE(runtime::block_on(rt, runtime::timeout(5s, producer.join())).has_value());
  EXPECT_EQ(sent.load(), 3);
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::optional<int>(1));
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::optional<int>(2));
}

TEST_F(Channel, ItemsComeBackOnceTheReceiverIsGone) {
  auto [tx, rx] = runtime::channel<std::string>(1);
  ASSERT_EQ(tx.try_send("queued"), std::nullopt);
  // This send waits for room ...
  auto waiting = runtime::spawn_with_handle(ex, [](runtime::Sender<std::string> tx) -> Task<std::optional<std::string>> {
    co_return co_await tx.send("waiting");
  }(tx));
  // Lets the task reach its wait. A slower task would still get its item back, but by the same
  // path as the "late" send below.
  runtime::block_on(rt, runtime::sleep(20ms));
  // ... until the receiver is dropped, which hands it its item back.
  { auto gone = std::move(rx); }
  auto back = runtime::block_on(rt, runtime::timeout(5s, waiting.join()));
  // The outer optional is empty on a timeout and the next one if the task failed; what remains is
  // the result of send itself.
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, std::optional<std::string>("waiting"));

  EXPECT_EQ(runtime::block_on(rt, tx.send("late")), std::optional<std::string>("late"));
  auto refused = tx.try_send("tried");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reason, runtime::TrySendError<std::string>::Reason::closed);
  EXPECT_EQ(refused->item, "tried");
}

TEST_F(Channel, DroppingTheReceiverDropsTheQueuedItems) {
  auto [tx, rx] = runtime::channel<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(1);
  // The queue gets the only strong reference. As tx is still alive at the check, expiry shows that
  // dropping the receiver empties the queue.
  std::weak_ptr<int> watch = item;
  ASSERT_EQ(tx.try_send(std::move(item)), std::nullopt);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST_F(Channel, TrySendOnAFullChannelGivesTheItemBack) {
  auto [tx, rx] = runtime::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), std::nullopt);
  auto full = tx.try_send(2);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->reason, runtime::TrySendError<int>::Reason::full);
  EXPECT_EQ(full->item, 2);
}

TEST_F(Channel, RecvEndsAfterTheQueueOnceEverySenderIsDropped) {
  auto [tx, rx] = runtime::channel<int>(4);
  {
    auto second = tx;  // copies count as senders
    ASSERT_EQ(second.try_send(1), std::nullopt);
    ASSERT_EQ(tx.try_send(2), std::nullopt);
    auto moved = std::move(tx);
  }
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::optional<int>(1));
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::optional<int>(2));
  // Both senders died with the block, so an empty queue now means the end, and a repeated recv
  // reports it again instead of waiting.
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::nullopt);
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::nullopt);
}

TEST_F(Channel, AWaitingRecvEndsWhenTheLastSenderIsDropped) {
  auto [tx, rx] = runtime::channel<int>(4);
  auto waiting = runtime::spawn_with_handle(ex, [](runtime::Receiver<int> rx) -> Task<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  runtime::block_on(rt, runtime::sleep(20ms));
  { auto last = std::move(tx); }
  auto result = runtime::block_on(rt, runtime::timeout(5s, waiting.join()));
  ASSERT_TRUE(result.has_value() && result->has_value());
  // Timeout and task failure are ruled out above, so this empty value comes from recv and means
  // the channel has ended.
  EXPECT_EQ(**result, std::nullopt);
}

TEST_F(Channel, CapacityZeroIsRejected) { EXPECT_THROW(runtime::channel<int>(0), std::invalid_argument); }

TEST_F(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 200;
  // Three slots for 4 * 200 = 800 items keep the queue short, so producers have to wait for room.
  auto [tx, rx] = runtime::channel<std::pair<int, int>>(3);
  for (int p = 0; p < kProducers; ++p) {
    runtime::spawn(ex, [](runtime::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < kItems; ++i) {
        co_await tx.send({p, i});
      }
    }(tx, p));
  }
  { auto drop = std::move(tx); }

  auto received = runtime::block_on(rt, runtime::timeout(10s, [](runtime::Receiver<std::pair<int, int>>& rx) -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    // Ends only because the test's own sender was dropped above and each producer's copy goes with
    // its task.
    while (auto item = co_await rx.recv()) {
      // next[p] is the number expected from producer p, so a lost, repeated or reordered item
      // shows as a mismatch. How producers interleave is left open.
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
    }
    co_return next;
  }(rx)));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, std::vector<int>(kProducers, kItems));
}

TEST_F(Channel, AnUnboundedChannelFeedsATaskFromAPlainThread) {
  constexpr int kItems = 2000;
  auto [tx, rx] = runtime::unbounded_channel<int>();
  // The closure owns the only sender, which goes away with the thread and so lets the receiving
  // loop below finish.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_EQ(tx.try_send(i), std::nullopt);  // never full, never waits
    }
  });
  producer.join();  // every item is queued before anyone receives
  auto got = runtime::block_on(rt, runtime::timeout(10s, [](runtime::Receiver<int>& rx) -> Task<int> {
    int count = 0;
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(*item, count);
      ++count;
    }
    co_return count;
  }(rx)));
  EXPECT_EQ(got, std::optional<int>(kItems));
}
