/*
 * Starts real threads and blocking calls, then checks what their handles give back. A body's
 * return value comes out of join wrapped in an optional, and a body that throws leaves it empty
 * after its description went to the shared panic hook. The panic tests therefore install a
 * PanicRecorder before they spawn and read it only after joining, when the report has already been
 * made.
 */
#include "runtime/thread.h"

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::size_t own_stack_size() {
  pthread_attr_t attr;
  // Reads the attributes of the running thread, not the ones requested at creation. EXPECT is used
  // because ASSERT needs a function returning void.
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  std::size_t size = 0;
  EXPECT_EQ(pthread_attr_getstacksize(&attr, &size), 0);
  pthread_attr_destroy(&attr);
  return size;
}

std::string own_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST(Thread, JoinGivesTheBodysResult) {
  auto t = runtime::spawn_thread("adder", [] { return 2 + 3; });
  EXPECT_EQ(t.join(), std::optional<int>(5));

  // A body that returns nothing still has to differ from one that panicked, so success gives a
  // monostate and not an empty optional.
  auto v = runtime::spawn_thread("nothing", [] {});
  EXPECT_EQ(v.join(), std::optional<std::monostate>(std::monostate{}));

  // The result type may be named; a move-only body is fine.
  auto owned = std::make_unique<int>(9);
  auto m = runtime::spawn_thread<long>("owner", [p = std::move(owned)] { return *p; });
  EXPECT_EQ(m.join(), std::optional<long>(9));
  // The result can be taken once; a second join throws and does not pass for a panicked body's
  // empty optional.
  EXPECT_THROW(m.join(), std::logic_error);
}

// The system may hand a thread a cached stack larger than asked for, never a smaller one; 32 MiB
// is above the default, so it shows that the size is applied.
TEST(Thread, TheStackHasTheSizeAskedFor) {
  const std::size_t sizes[] = {8u << 20, 32u << 20};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto t = runtime::spawn_thread("stack", [] { return own_stack_size(); }, size);
    auto got = t.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_GE(*got, size);
  }
}

// Linux keeps 16 bytes for a thread name, terminator included. The last case is 8 + 4 * 2 = 16
// bytes long, so a cut at 15 would split the fourth two-byte character; the whole character goes
// and 14 bytes remain.
TEST(Thread, TheNameIsSetAndCutToFifteenBytes) {
  struct Case {
    std::string name;
    std::string seen;
  };
  const Case cases[] = {
      {"capture", "capture"},
      {"exactly-fifteen", "exactly-fifteen"},
      {"create-app-context", "create-app-cont"},
      {"decoder-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "decoder-\xc3\xa9\xc3\xa9\xc3\xa9"},  // no half character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = runtime::spawn_thread(c.name, [] { return own_name(); });
    EXPECT_EQ(t.join(), std::optional<std::string>(c.seen));
  }
}

TEST(Thread, APanicIsReportedOnThatThreadAndJoinGivesEmpty) {
  runtime_test::PanicRecorder recorder;
  // The spawn must stay on the very next line, since the report is expected to carry the line of
  // the spawn call.
  const int spawn_line = __LINE__ + 1;
  auto t = runtime::spawn_thread("failing", []() -> int { throw std::runtime_error("decode failed"); });
  EXPECT_EQ(t.join(), std::nullopt);
  auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reports[0].rfind(std::string(__FILE__) + ":" + std::to_string(spawn_line) + ":", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("\ndecode failed"), std::string::npos);

  // The default hook names the thread that failed.
  runtime::take_panic_hook();
  // Capture starts before the spawn and is read after the join, so the whole report of the other
  // thread falls inside it.
  testing::internal::CaptureStderr();
  auto p = runtime::spawn_thread("named-failure", [] { runtime::panic("gave up"); });
  EXPECT_EQ(p.join(), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread 'named-failure' panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("\ngave up\n"), std::string::npos) << err;
}

TEST(Thread, CreationFailureCarriesTheSystemsText) {
  struct Case {
    const char* name;
    std::size_t stack_size;
  };
  const Case cases[] = {
      {"stack below the minimum", 1},
      {"stack beyond the address space", std::size_t{1} << 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto t = runtime::spawn_thread("never", [] {}, c.stack_size);
      ADD_FAILURE() << "the thread was created";
      t.join();
    } catch (const std::system_error& e) {
      EXPECT_NE(e.code().value(), 0);
      // Comparing with strerror of the code actually carried avoids tying the test to one
      // particular errno.
      EXPECT_NE(std::string(e.what()).find(std::strerror(e.code().value())), std::string::npos) << e.what();
    }
  }
}

TEST(Thread, DroppingTheHandleLeavesTheThreadRunning) {
  // The thread may outlive this test if the deadline passes, so it shares ownership of the flag
  // and does not refer to a local.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto t = runtime::spawn_thread("detached", [done] {
      std::this_thread::sleep_for(20ms);
      done->store(true);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done->load());
}

TEST(Thread, BlockingWorkRunsOffTheWorkersAndReportsItsPanic) {
  runtime_test::PanicRecorder recorder;
  runtime::Runtime rt(2);
  // More blocking calls than workers, all blocked at once until the test lets them go (or half a
  // minute passes, which gives -1) ...
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The calls hold a reference to this counter, so the test must not return before they have been
  // joined. That is why the check on the count below is an EXPECT and not an ASSERT.
  std::atomic<int> blocked{0};
  std::vector<runtime::JoinHandle<int>> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.push_back(runtime::spawn_blocking([i, released, &blocked] {
      blocked.fetch_add(1);
      return released.wait_for(30s) == std::future_status::ready ? i : -1;
    }));
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (blocked.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(blocked.load(), 4) << "every blocking call runs at the same time";
  // ... while the workers stay free for tasks: a task runs to its end before any is let go.
  EXPECT_EQ(runtime::block_on(rt, []() -> runtime::Task<int> { co_return 1; }()), 1);
  release.set_value();
  // Had the calls occupied the two workers, the task above would have been stuck until their 30
  // seconds ran out, and they would give -1 here in place of their index.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runtime::block_on(rt, sleepers[i].join()), std::optional<int>(i));

  const int spawn_line = __LINE__ + 1;
  auto failing = runtime::spawn_blocking([]() -> int { throw std::runtime_error("listener failed"); });
  EXPECT_EQ(runtime::block_on(rt, failing.join()), std::nullopt);
  const auto reports = recorder.reports();  // made before the joiner heard of it
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind(std::string(__FILE__) + ":" + std::to_string(spawn_line) + ":", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("\nlistener failed"), std::string::npos);
}
