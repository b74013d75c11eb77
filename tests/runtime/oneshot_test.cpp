/*
 * Exercises a channel that carries a single value, from plain threads and from tasks, and its use
 * as a cancel signal. The receiver gets either the value or an empty optional once the sender is
 * gone, and send returns false when it can't deliver. Joins under a timeout stack three optionals:
 * in time, task succeeded, value received.
 */
#include "runtime/oneshot.h"

#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using runtime::Task;

TEST(Oneshot, AValueSentFromAPlainThreadWakesTheReceiver) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::oneshot<std::string>();
  auto waiting = runtime::spawn_with_handle(rt.executor(), rx.recv());
  std::thread sender([tx = std::move(tx)]() mutable {
    // Gives the receiver time to start waiting, so that the send has to wake it.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send("hello"));
  });
  auto got = runtime::block_on(rt, runtime::timeout(5s, waiting.join()));
  sender.join();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, std::optional<std::string>("hello"));
}

TEST(Oneshot, TheValueIsTakenOnce) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::oneshot<int>();
  EXPECT_TRUE(tx.send(3));
  // Refused although 3 has not been read yet, and 3 is not overwritten.
  EXPECT_FALSE(tx.send(4));  // used up
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::optional<int>(3));
  // With the value taken, recv returns empty at once; if it waited, block_on would hang here.
  EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::nullopt);
}

TEST(Oneshot, DroppingTheSenderUnsentClosesIt) {
  runtime::Runtime rt(2);
  {  // dropped before the receiver waits
    auto [tx, rx] = runtime::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(runtime::block_on(rt, rx.recv()), std::nullopt);
  }
  {  // dropped while the receiver waits
    auto [tx, rx] = runtime::oneshot<int>();
    auto waiting = runtime::spawn_with_handle(rt.executor(), rx.recv());
    // Lets the task reach its wait, so the drop has to wake it.
    runtime::block_on(rt, runtime::sleep(20ms));
    { auto gone = std::move(tx); }
    auto got = runtime::block_on(rt, runtime::timeout(5s, waiting.join()));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, std::nullopt);
  }
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = runtime::oneshot<int>();
  { auto gone = std::move(rx); }
  // Needs no runtime, since send is an ordinary call that does not wait.
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, ACancelTellsFiringFromDropping) {
  runtime::Runtime rt(2);
  auto [fired_tx, fired_rx] = runtime::cancel_pair();
  auto [dropped_tx, dropped_rx] = runtime::cancel_pair();
  auto fired = runtime::spawn_with_handle(rt.executor(), fired_rx.recv());
  auto dropped = runtime::spawn_with_handle(rt.executor(), dropped_rx.recv());
  runtime::block_on(rt, runtime::sleep(10ms));
  EXPECT_TRUE(fired_tx.send({}));
  { auto gone = std::move(dropped_tx); }
  auto f = runtime::block_on(rt, runtime::timeout(5s, fired.join()));
  auto d = runtime::block_on(rt, runtime::timeout(5s, dropped.join()));
  ASSERT_TRUE(f && *f && d && *d);
  // Both tasks finished normally, so only the innermost optional tells them apart: filled for the
  // fired cancel, empty for the dropped one.
  EXPECT_TRUE(f->value().has_value());
  EXPECT_FALSE(d->value().has_value());
}
