/*
 * Checks a mutex that owns its value, lends it through a guard, and becomes poisoned when a holder
 * fails. What counts is an exception that starts while the guard is held: one thrown after
 * release, or a lock taken and released during unwinding, leaves the mutex usable. The last test
 * follows the same failure through tasks, where it surfaces as empty joins and panic reports.
 */
#include "runtime/mutex.h"

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using runtime::Task;

TEST(Mutex, GuardsItsValue) {
  runtime::Mutex<std::vector<int>> m;
  // The temporary guard lives until the end of the full expression, so the lock is free again on
  // the next line.
  m.lock()->push_back(1);
  {
    auto g = m.lock();
    g->push_back(2);
  }
  EXPECT_EQ(*m.lock(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Mutex, AHolderThatFailsBreaksItForGood) {
  runtime::Mutex<int> m(1);
  try {
    auto g = m.lock();
    *g = 2;
    // Unwinding destroys g before the handler is entered, so the mutex is already poisoned there.
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_THROW(m.lock(), runtime::PoisonError);
  EXPECT_THROW(m.lock(), runtime::PoisonError);
  // The non-failing form reports it and leaves the lock free each time.
  EXPECT_FALSE(m.lock_unless_poisoned().has_value());
  EXPECT_FALSE(m.lock_unless_poisoned().has_value());
}

TEST(Mutex, FailingAfterReleaseOrLockingDuringUnwindingDoesNotBreakIt) {
  runtime::Mutex<int> m(0);
  try {
    { auto g = m.lock(); }
    throw std::runtime_error("after the guard was gone");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());

  // A clean-up that runs while an exception unwinds may take and release the lock normally.
  struct CleanUp {
    runtime::Mutex<int>& m;
    // Destructors are noexcept by default, so a PoisonError thrown here would terminate the
    // program.
    ~CleanUp() { *m.lock() += 1; }
  };
  try {
    CleanUp c{m};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 1);
}

TEST(Mutex, ATaskThatFailsWhileHoldingItFailsTheNextUser) {
  runtime_test::PanicRecorder recorder;
  runtime::Runtime rt(2);
  runtime::Mutex<std::string> m("intact");
  auto failing = runtime::spawn_with_handle(rt.executor(), [](runtime::Mutex<std::string>& m) -> Task<void> {
    auto g = m.lock();
    g->clear();
    runtime::panic("failed inside");
    // Makes the lambda a coroutine, as its body has no other co_ keyword.
    co_return;
  }(m));
  EXPECT_EQ(runtime::block_on(rt, failing.join()), std::nullopt);

  auto next = runtime::spawn_with_handle(rt.executor(), [](runtime::Mutex<std::string>& m) -> Task<std::string> {
    co_return *m.lock();
  }(m));
  // lock() throws in this second task and ends it too, hence the empty join and the second report.
  EXPECT_EQ(runtime::block_on(rt, next.join()), std::nullopt);
  auto reports = recorder.wait_for(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("\nfailed inside"), std::string::npos);
  EXPECT_NE(reports[1].find("\npoisoned lock"), std::string::npos);
  EXPECT_EQ(runtime::block_on(rt, []() -> Task<int> { co_return 1; }()), 1);  // the runtime goes on
}
