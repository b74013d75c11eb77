// Running signalling coroutines to completion in tests, on a small thread pool so that the
// socket's own strand is what keeps its operations in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace rc_net::testing {

// Runs `body` and returns its value; fails the test (and returns nothing) when it has not
// finished within `limit`.
template <class T>
std::optional<T> run(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::thread_pool pool(3);
  auto f = boost::asio::co_spawn(pool, std::move(body), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish in time";
    pool.stop();
    pool.join();
    return std::nullopt;
  }
  T value = f.get();
  pool.join();
  return value;
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace rc_net::testing
