#include "runtime/select.h"

#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using runtime::Task;

namespace {

class Select : public testing::Test {
protected:
  runtime::Runtime rt{4};
  runtime::Executor ex = rt.executor();

  template <class T>
  T run(Task<T> t) {
    return runtime::block_on(rt, std::move(t));
  }
};

Task<int> after(std::chrono::milliseconds d, int value) {
  co_await runtime::sleep(d);
  co_return value;
}

// Sleeps for long unless cancelled; notes how it ended.
Task<void> long_wait(std::atomic<bool>& cancelled) {
  try {
    co_await runtime::sleep(30s);
  } catch (const boost::system::system_error& e) {
    cancelled = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
}

}  // namespace

TEST_F(Select, TimeoutGivesTheResultInTimeAndNothingWhenLate) {
  EXPECT_EQ(run(runtime::timeout(5s, after(1ms, 3))), std::optional<int>(3));

  std::atomic<bool> cancelled{false};
  const auto start = std::chrono::steady_clock::now();
  auto r = run(runtime::timeout(30ms, long_wait(cancelled)));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The inner task has already been cancelled and has ended when timeout returns.
  EXPECT_TRUE(cancelled.load());
}

TEST_F(Select, GivesTheFirstToFinishAndCancelsTheOthers) {
  struct Case {
    std::vector<int> delays_ms;
    std::size_t winner;
  };
  const Case cases[] = {{{1, 5000}, 0}, {{5000, 1}, 1}, {{5000, 5000, 1}, 2}, {{5000, 1, 5000}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "winner " << c.winner);
    const auto start = std::chrono::steady_clock::now();
    std::size_t index = 0;
    int value = -1;
    if (c.delays_ms.size() == 2) {
      auto r = run(runtime::select(after(std::chrono::milliseconds(c.delays_ms[0]), 10),
                                   after(std::chrono::milliseconds(c.delays_ms[1]), 11)));
      index = r.index();
      value = std::visit([](int v) { return v; }, r);
    } else {
      auto r = run(runtime::select(after(std::chrono::milliseconds(c.delays_ms[0]), 10),
                                   after(std::chrono::milliseconds(c.delays_ms[1]), 11),
                                   after(std::chrono::milliseconds(c.delays_ms[2]), 12)));
      index = r.index();
      value = std::visit([](int v) { return v; }, r);
    }
    EXPECT_EQ(index, c.winner);
    EXPECT_EQ(value, 10 + static_cast<int>(c.winner));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the losers did not run out their time
  }
}

TEST_F(Select, VoidTasksGiveMonostateAtTheirPosition) {
  auto r = run(runtime::select(runtime::sleep(5s), runtime::sleep(1ms)));
  EXPECT_EQ(r.index(), 1u);
}

TEST_F(Select, TheWinnersExceptionIsRethrown) {
  auto failing = []() -> Task<int> {
    co_await runtime::sleep(1ms);
    throw std::runtime_error("flow failed");
  };
  EXPECT_THROW(run(runtime::select(failing(), after(5000ms, 1))), std::runtime_error);
}

// Every wait of the runtime must end when cancelled, or select and timeout could not end it.
TEST_F(Select, EveryKindOfWaitEndsWhenCancelled) {
  auto full = runtime::channel<int>(1);
  ASSERT_EQ(full.first.try_send(0), std::nullopt);  // full: the next send waits
  auto empty = runtime::channel<int>(1);
  auto once = runtime::oneshot<int>();
  runtime::Notify notify;
  runtime::Interval ticks = runtime::interval_at(runtime::Clock::now() + 30s, 1s);

  struct Case {
    const char* name;
    std::function<Task<void>()> wait;
  };
  const Case cases[] = {
      {"channel send", [&]() -> Task<void> { co_await full.first.send(1); }},
      {"channel recv", [&]() -> Task<void> { co_await empty.second.recv(); }},
      {"oneshot recv", [&]() -> Task<void> { co_await once.second.recv(); }},
      {"notify wait", [&]() -> Task<void> { co_await notify.wait(); }},
      {"prepared notify wait", [&]() -> Task<void> {
         auto w = notify.prepare();
         co_await w.wait();
       }},
      {"sleep", []() -> Task<void> { co_await runtime::sleep(30s); }},
      {"interval tick", [&]() -> Task<void> { co_await ticks.tick(); }},
      {"join", [&]() -> Task<void> {
         auto h = runtime::spawn_with_handle(ex, runtime::sleep(1s));
         co_await h.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = run(runtime::timeout(20ms, c.wait()));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }

  // The cancelled send queued nothing: only the first item is there.
  EXPECT_EQ(run(full.second.recv()), std::optional<int>(0));
  EXPECT_FALSE(run(runtime::timeout(20ms, full.second.recv())).has_value());
}

// A recv that lost a race must not take an item that arrives after it was cancelled.
TEST_F(Select, ACancelledRecvLosesNoItemThatArrivesLater) {
  auto [tx, rx] = runtime::channel<int>(4);
  auto [once_tx, once_rx] = runtime::oneshot<int>();
  EXPECT_FALSE(run(runtime::timeout(20ms, rx.recv())).has_value());
  EXPECT_FALSE(run(runtime::timeout(20ms, once_rx.recv())).has_value());

  ASSERT_EQ(tx.try_send(7), std::nullopt);
  EXPECT_TRUE(once_tx.send(8));
  EXPECT_EQ(run(runtime::timeout(5s, rx.recv())), std::optional<std::optional<int>>(7));
  EXPECT_EQ(run(runtime::timeout(5s, once_rx.recv())), std::optional<std::optional<int>>(8));
}

// The sharpest case: the second task wakes the first one's wait and wins in the same step, so the
// first is woken and cancelled at once. It must leave the item where it is.
TEST_F(Select, AWaitWokenAndCancelledAtOnceTakesNothing) {
  {  // channel recv: the item stays for the next recv
    auto [tx, rx] = runtime::channel<int>(1);
    auto r = run(runtime::select(rx.recv(), [](runtime::Sender<int>& tx) -> Task<int> {
      co_await runtime::sleep(10ms);  // whichever started first, the recv is waiting now
      EXPECT_EQ(tx.try_send(5), std::nullopt);
      co_return 1;
    }(tx)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(run(runtime::timeout(5s, rx.recv())), std::optional<std::optional<int>>(5));
  }
  {  // oneshot recv: the value stays
    auto [tx, rx] = runtime::oneshot<int>();
    auto r = run(runtime::select(rx.recv(), [](runtime::OneshotSender<int>& tx) -> Task<int> {
      co_await runtime::sleep(10ms);
      EXPECT_TRUE(tx.send(6));
      co_return 1;
    }(tx)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(run(runtime::timeout(5s, rx.recv())), std::optional<std::optional<int>>(6));
  }
  {  // channel send: woken by the room the other task made, it queues nothing
    auto [tx, rx] = runtime::channel<int>(1);
    ASSERT_EQ(tx.try_send(1), std::nullopt);
    auto r = run(runtime::select(tx.send(2), [](runtime::Receiver<int>& rx) -> Task<std::optional<int>> {
      co_await runtime::sleep(10ms);  // the send is waiting now
      co_return co_await rx.recv();
    }(rx)));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), std::optional<int>(1));
    EXPECT_FALSE(run(runtime::timeout(20ms, rx.recv())).has_value());
  }
}

// With several ready at once, one wins and the others take nothing; which one is random, so a
// select in a loop serves every source.
TEST_F(Select, WhenSeveralAreReadyOneWinsAndTheOthersTakeNothing) {
  auto [tx1, rx1] = runtime::channel<int>(1);
  auto [tx2, rx2] = runtime::channel<int>(1);
  int wins[2] = {0, 0};
  for (int round = 0; round < 200; ++round) {
    (void)tx1.try_send(1);  // refills the one taken last round; the other is still full
    (void)tx2.try_send(2);
    auto r = run(runtime::select(rx1.recv(), rx2.recv()));
    ++wins[r.index()];
    ASSERT_EQ(std::visit([](const std::optional<int>& v) { return v.value_or(0); }, r), static_cast<int>(r.index()) + 1);
    // The loser's item is still queued: its channel is full.
    auto& loser = r.index() == 0 ? tx2 : tx1;
    auto refused = loser.try_send(0);
    ASSERT_TRUE(refused.has_value());
    ASSERT_EQ(refused->reason, runtime::TrySendError<int>::Reason::full);
  }
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST_F(Select, CancellingASelectCancelsAllItsTasks) {
  auto [tx, rx] = runtime::channel<int>(4);
  runtime::Notify notify;
  std::atomic<bool> cancelled{false};
  auto inner = runtime::select(rx.recv(), notify.wait(), long_wait(cancelled));
  auto r = run(runtime::timeout(30ms, std::move(inner)));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(cancelled.load());
  // The cancelled recv left the channel as it was.
  ASSERT_EQ(tx.try_send(9), std::nullopt);
  EXPECT_EQ(run(runtime::timeout(5s, rx.recv())), std::optional<std::optional<int>>(9));
}

// Items arriving while receives keep timing out: each item is received exactly once, in order.
TEST_F(Select, RacingTimeoutsAgainstArrivalsLosesNothing) {
  constexpr int kItems = 300;
  auto [tx, rx] = runtime::channel<int>(2);
  runtime::spawn(ex, [](runtime::Sender<int> tx) -> Task<void> {
    for (int i = 0; i < kItems; ++i) {
      co_await tx.send(i);
      if (i % 2 == 0) co_await runtime::sleep(std::chrono::microseconds(100 + (i % 7) * 50));
    }
  }(std::move(tx)));

  auto got = run(runtime::timeout(20s, [](runtime::Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto r = co_await runtime::timeout(std::chrono::microseconds(300), rx.recv());
      if (!r) continue;        // timed out: try again
      if (!*r) co_return seen;  // every sender gone
      seen.push_back(**r);
    }
  }(rx)));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ((*got)[i], i);
}

TEST_F(Select, RaceAgainstACancelEndsWhenItIsFiredOrDropped) {
  for (bool fire : {true, false}) {
    SCOPED_TRACE(fire ? "fired" : "dropped");
    auto [cancel, cancelled] = runtime::cancel_pair();
    auto flow = runtime::spawn_with_handle(ex, [](runtime::CancelReceiver c) -> Task<std::size_t> {
      auto r = co_await runtime::select(after(30000ms, 1), c.recv());
      co_return r.index();
    }(std::move(cancelled)));
    run(runtime::sleep(10ms));
    if (fire) {
      cancel.send({});
    } else {
      auto gone = std::move(cancel);
    }
    auto r = run(runtime::timeout(5s, flow.join()));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 1u);
  }
}

// Results travel by value through select, timeout and join handles, so a result type without
// a default constructor works everywhere.
TEST_F(Select, ResultsNeedNoDefaultConstructor) {
  struct Token {
    explicit Token(int v) : value(v) {}
    int value;
  };
  auto make = [](int v) -> Task<Token> {
    co_await runtime::sleep(1ms);
    co_return Token(v);
  };
  EXPECT_EQ(run(runtime::timeout(5s, make(1)))->value, 1);
  EXPECT_EQ(std::get<0>(run(runtime::select(make(2), runtime::sleep(5s)))).value, 2);
  auto handle = runtime::spawn_with_handle(ex, make(3));
  EXPECT_EQ(run(handle.join())->value, 3);
  EXPECT_EQ(run(make(4)).value, 4);
}
