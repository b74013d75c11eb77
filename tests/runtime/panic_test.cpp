/*
 * Checks how a failing task is reported and how the process-wide panic hook is swapped. A report
 * is one string: file:line:column, a newline, then the message. A recorder collects the reports
 * while tasks fail on a real runtime, and the hook tests call report_panic directly. Recorders are
 * declared before the runtime, so its workers are gone before the recorder is destroyed.
 */
#include "runtime/panic.h"

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using runtime::Task;

namespace {

std::string location_prefix(int line) { return std::string(__FILE__) + ":" + std::to_string(line) + ":"; }

struct FailureCase {
  const char* name;
  std::function<void()> fail;
  const char* message;
  bool own_location;  // a Panic carries where it was raised; anything else gets the spawn site
  // Read only when own_location is true. It is taken with __LINE__, so the panic call in the table
  // must stay on the same line as it.
  int raise_line;
};

// clang-format off
const FailureCase kFailures[] = {
    {"panic", [] { runtime::panic("the task gave up"); }, "the task gave up", true, __LINE__},
    {"std exception", [] { throw std::runtime_error("bad thing"); }, "bad thing", false, 0},
    {"other exception", [] { throw 42; }, "unknown exception", false, 0},
};
// clang-format on

}  // namespace

TEST(Panic, ATaskThatThrowsIsReportedAndOnlyThatTaskEnds) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    runtime_test::PanicRecorder recorder;
    runtime::Runtime rt(2);
    auto failing = [](std::function<void()> fail) -> Task<void> {
      // Makes the failure happen after a suspension, when the task has been resumed by a worker,
      // and not in its first step.
      co_await runtime::sleep(1ms);
      fail();
    };
    // The spawn has to stay on the very next line, or the expected location is off.
    const int spawn_line = __LINE__ + 1;
    runtime::spawn(rt.executor(), failing(c.fail));

    const auto reports = recorder.wait_for(1);
    ASSERT_EQ(reports.size(), 1u);
    const std::string& d = reports[0];
    const int line = c.own_location ? c.raise_line : spawn_line;
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(d.rfind(location_prefix(line), 0), 0u) << d;
    const auto newline = d.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(d.substr(newline + 1), c.message);
    // The location is file:line:column.
    const std::string where = d.substr(0, newline);
    // Searching from the end of the prefix skips the line number, so the digit found belongs to
    // the column.
    EXPECT_NE(where.find_first_of("0123456789", location_prefix(line).size()), std::string::npos) << where;

    // The runtime goes on with other tasks.
    EXPECT_EQ(runtime::block_on(rt, []() -> Task<int> {
                co_await runtime::sleep(1ms);
                co_return 5;
              }()),
              5);
  }
}

TEST(Panic, JoinGivesEmptyForAPanickedTaskAfterItWasReported) {
  runtime_test::PanicRecorder recorder;
  runtime::Runtime rt(2);
  auto ok = runtime::spawn_with_handle(rt.executor(), []() -> Task<int> {
    co_await runtime::sleep(1ms);
    co_return 11;
  }());
  auto failed = runtime::spawn_with_handle(rt.executor(), []() -> Task<int> {
    co_await runtime::sleep(1ms);
    runtime::panic("no result");
  }());
  auto done = runtime::spawn_with_handle(rt.executor(), []() -> Task<void> { co_return; }());

  EXPECT_EQ(runtime::block_on(rt, ok.join()), std::optional<int>(11));
  EXPECT_EQ(runtime::block_on(rt, failed.join()), std::nullopt);
  EXPECT_EQ(recorder.reports().size(), 1u);  // reported before the joiner heard of it
  // A finished void task gives a monostate, which keeps it distinct from the empty result of a
  // failed one.
  EXPECT_EQ(runtime::block_on(rt, done.join()), std::optional<std::monostate>(std::monostate{}));
}

TEST(Panic, TakeHookHandsBackTheInstalledOneAndRestoresTheDefault) {
  runtime_test::PanicRecorder outer;  // keeps the process hook as it was after the test
  std::vector<std::string> seen;
  // The hook refers to seen, so it must not be called after this test's locals are gone; it is
  // taken out again below.
  runtime::set_panic_hook([&](const std::string& d) { seen.push_back(d); });

  runtime::PanicHook taken = runtime::take_panic_hook();
  ASSERT_TRUE(taken);
  // Calls the hook directly, which shows that the object handed back is the installed one and
  // still works.
  taken("x.cpp:1:2\nfrom the taken hook");
  ASSERT_EQ(seen.size(), 1u);

  // A chaining hook, as the log installs it: its own record, then the previous hook.
  runtime::set_panic_hook([taken](const std::string& d) { taken("chained " + d); });
  runtime::report_panic("y.cpp:3:4\nagain");
  ASSERT_EQ(seen.size(), 2u);
  // One report passes through the new hook, which adds its prefix and forwards it, so seen grows
  // by one entry, not two.
  EXPECT_EQ(seen[1], "chained y.cpp:3:4\nagain");

  // After take, the default hook reports on standard error.
  runtime::take_panic_hook();
  testing::internal::CaptureStderr();
  runtime::report_panic("z.cpp:5:6\nto stderr");
  const std::string err = testing::internal::GetCapturedStderr();
  // The default hook puts its own words before the location and ends the message with a newline.
  EXPECT_NE(err.find("panicked at z.cpp:5:6\nto stderr\n"), std::string::npos) << err;
  EXPECT_EQ(err.rfind("thread '", 0), 0u) << err;
  // Still two, so neither earlier hook heard of the last report.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Panic, AHookThatThrowsDoesNotTakeTheReporterDown) {
  runtime_test::PanicRecorder outer;
  runtime::set_panic_hook([](const std::string&) { throw std::runtime_error("hook failed"); });
  // report_panic has to swallow what the hook throws.
  EXPECT_NO_THROW(runtime::report_panic("a.cpp:1:1\nm"));
}
