/*
 * Sends a value through a one-slot channel and takes it back through a select against a one-second
 * sleep, all inside one coroutine driven by block_on.
 */
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/thread.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

TEST(Smoke, Compiles) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::channel<int>(1);
  int v = runtime::block_on(rt, [](runtime::Sender<int> tx, runtime::Receiver<int> rx) -> runtime::Task<int> {
    // The free slot lets this send finish before anything receives.
    co_await tx.send(3);
    auto r = co_await runtime::select(rx.recv(), runtime::sleep(std::chrono::seconds(1)));
    co_return *std::get<0>(r);
  }(tx, std::move(rx)));
  EXPECT_EQ(v, 3);
}
