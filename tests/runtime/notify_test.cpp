#include "runtime/notify.h"

#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using runtime::Task;

namespace {

class NotifyTest : public testing::Test {
protected:
  runtime::Runtime rt{4};
  runtime::Notify notify;

  // Waits on `waiter` in a task of its own.
  runtime::JoinHandle<void> start(runtime::Notify::Waiter waiter) {
    return runtime::spawn_with_handle(rt.executor(), [](runtime::Notify::Waiter w) -> Task<void> {
      co_await w.wait();
    }(std::move(waiter)));
  }

  bool finishes(runtime::JoinHandle<void>& h, std::chrono::milliseconds limit) {
    auto r = runtime::block_on(rt, runtime::timeout(limit, h.join()));
    return r.has_value() && r->has_value();
  }
};

}  // namespace

TEST_F(NotifyTest, WakesEveryWaiterPresentAndNoLaterOne) {
  std::vector<runtime::JoinHandle<void>> present;
  for (int i = 0; i < 3; ++i) present.push_back(start(notify.prepare()));
  runtime::block_on(rt, runtime::sleep(10ms));

  notify.notify_waiters();
  auto later = start(notify.prepare());  // registered after the wake-up

  for (auto& h : present) EXPECT_TRUE(finishes(h, 5s));
  EXPECT_FALSE(finishes(later, 100ms));  // keeps waiting for the next one
  notify.notify_waiters();
  EXPECT_TRUE(finishes(later, 5s));
}

TEST_F(NotifyTest, KeepsNoPermitForAWaitThatStartsLater) {
  notify.notify_waiters();
  auto r = runtime::block_on(rt, runtime::timeout(50ms, notify.wait()));
  EXPECT_FALSE(r.has_value());
}

TEST_F(NotifyTest, APreparedWaiterSeesAWakeUpThatCameBeforeItsWait) {
  auto waiter = notify.prepare();
  notify.notify_waiters();
  auto r = runtime::block_on(rt, runtime::timeout(5s, waiter.wait()));
  EXPECT_TRUE(r.has_value());
}

// The pattern every flag wait uses: register, read the flag, then wait. A setter on another
// thread sets the flag and notifies at any moment in between; the wait must never be missed.
TEST_F(NotifyTest, RegisterThenCheckNeverMissesASetFlag) {
  constexpr int kRounds = 300;
  int timed_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread setter([&, flag, round] {
      if (round % 3 == 0) std::this_thread::yield();
      flag->store(true);
      notify.notify_waiters();
    });
    auto r = runtime::block_on(rt, runtime::timeout(2s, [](runtime::Notify& n, std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
      auto waiter = n.prepare();
      if (f->load()) co_return;
      co_await waiter.wait();
    }(notify, flag)));
    setter.join();
    if (!r) ++timed_out;
  }
  EXPECT_EQ(timed_out, 0);
}
