#include "runtime/runtime.h"

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using runtime::Task;

namespace {

// Waits (bounded) until `done` returns true.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(Runtime, HasAtLeastTwoWorkersThatRunTasksAtTheSameTime) {
  EXPECT_EQ(runtime::Runtime(1).thread_count(), 2u);
  EXPECT_GE(runtime::Runtime(0).thread_count(), 2u);

  runtime::Runtime rt(2);
  // Two tasks that each block their worker until the other has started: this completes only
  // when two workers serve the runtime at once.
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  auto meet = [&]() -> Task<void> {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (started.load() >= 2) ++met;
    co_return;
  };
  runtime::spawn(rt.executor(), meet());
  runtime::spawn(rt.executor(), meet());
  EXPECT_TRUE(eventually([&] { return met.load() == 2; }));
}

TEST(Runtime, BlockOnGivesTheResultOrRethrows) {
  runtime::Runtime rt(2);
  EXPECT_EQ(runtime::block_on(rt, []() -> Task<int> {
              co_await runtime::sleep(1ms);
              co_return 42;
            }()),
            42);
  EXPECT_THROW(runtime::block_on(rt, []() -> Task<void> {
                 co_await runtime::sleep(1ms);
                 throw std::out_of_range("nope");
               }()),
               std::out_of_range);
}

TEST(Runtime, BlockOnFromItsOwnWorkerIsRefused) {
  runtime::Runtime rt(2);
  const bool refused = runtime::block_on(rt, [&]() -> Task<bool> {
    try {
      runtime::block_on(rt, []() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Runtime, DestroyedWithPendingTasksReleasesThem) {
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  auto [tx, rx] = runtime::channel<int>(1);
  {
    runtime::Runtime rt(2);
    runtime::spawn(rt.executor(), [](std::shared_ptr<int> keep) -> Task<void> {
      co_await runtime::sleep(1h);
    }(std::move(marker)));
    runtime::spawn(rt.executor(), [](runtime::Receiver<int> r) -> Task<void> {
      co_await r.recv();  // never gets anything: tx stays alive below
    }(std::move(rx)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(watch.expired());
  // The receiver went with its task: a send now hands the item back.
  EXPECT_TRUE(tx.try_send(1).has_value());
}

TEST(Runtime, DestroyedFromOneOfItsWorkers) {
  auto rt = std::make_unique<runtime::Runtime>(3);
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  runtime::spawn(rt->executor(), [](std::shared_ptr<int> keep) -> Task<void> {
    co_await runtime::sleep(1h);
  }(std::move(marker)));

  std::promise<void> posted;
  std::promise<void> destroyed;
  runtime::Runtime* raw = rt.release();
  boost::asio::post(raw->executor(), [raw, &posted, &destroyed] {
    posted.get_future().wait();  // nobody else touches the runtime from here on
    delete raw;
    destroyed.set_value();
  });
  posted.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
  // The worker that destroyed the runtime tears the io_context down once it is out of it.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(Runtime, AFailingPlainHandlerIsReportedAndTheWorkersGoOn) {
  runtime_test::PanicRecorder recorder;
  runtime::Runtime rt(2);
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(rt.executor(), [] { throw std::runtime_error("handler failed"); });
  }
  auto reports = recorder.wait_for(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[0].find("\nhandler failed"), std::string::npos);
  EXPECT_EQ(runtime::block_on(rt, []() -> Task<int> { co_return 7; }()), 7);
}

// A plain thread's wake-up posts into the io_context; the task it wakes may end, and the runtime
// be destroyed, while that post is still on its way out. The teardown must wait for it: a post
// into a freed io_context corrupts memory or a new runtime made at the same place.
TEST(Runtime, AWakeUpFromAPlainThreadRacingTheTeardownIsSafe) {
  for (int round = 0; round < 300; ++round) {
    auto rt = std::make_unique<runtime::Runtime>(2);
    auto [tx, rx] = runtime::oneshot<int>();
    auto waiting = runtime::spawn_with_handle(rt->executor(), rx.recv());
    std::thread sender([tx = std::move(tx), round]() mutable { tx.send(round); });
    auto got = runtime::block_on(*rt, waiting.join());
    rt.reset();  // the sender may still be inside its post
    sender.join();
    ASSERT_TRUE(got.has_value());
  }
}
