#pragma once
// A thread-safe "wake every current waiter" primitive for the stack's awaitables. A waiter
// registers first, then tests its condition, then waits, so a wake-up between the test and
// the wait is not lost.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <memory>
#include <mutex>
#include <vector>

namespace rtc::internal {

class Waiters {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // Returns once woken.
    boost::asio::awaitable<void> wait() {
      auto [ec] = co_await channel_->async_receive(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
      (void)ec;
    }
    // Returns once woken or after `limit`, whichever comes first: the timer wakes the same
    // channel, so no cancellation of the receive is needed.
    boost::asio::awaitable<void> wait_for(std::chrono::steady_clock::duration limit) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
      timer.async_wait([channel = channel_](boost::system::error_code ec) {
        if (!ec) channel->try_send(boost::system::error_code{});
      });
      co_await wait();
      timer.cancel();
    }

   private:
    std::shared_ptr<Channel> channel_;
  };

  template <typename Executor>
  Ticket prepare(const Executor& executor) {
    auto channel = std::make_shared<Channel>(executor, 1);
    std::lock_guard lock(mutex_);
    // Forget waiters that have gone away meanwhile, so the list does not grow.
    std::erase_if(waiting_, [](const std::weak_ptr<Channel>& w) { return w.expired(); });
    waiting_.push_back(channel);
    return Ticket(std::move(channel));
  }

  void notify_all() {
    std::vector<std::weak_ptr<Channel>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiting_);
    }
    // Only the ticket owns its channel: a waiter that has gone (its task ended, or its runtime shut
    // down) is skipped rather than woken through a channel whose executor may no longer exist.
    //
    // The wake-up itself runs on the waiter's executor. While a runtime shuts down, its channels
    // abandon their pending receives but still look as if a receiver waits, and a send then
    // completes an operation that is gone; the coroutines torn down in that shutdown close their
    // connections and notify from here. A posted wake-up is dropped with the rest of that
    // runtime's handlers instead, and on a running runtime it wakes the waiter as before.
    for (auto& weak : woken)
      if (auto channel = weak.lock())
        boost::asio::post(channel->get_executor(), [weak] {
          if (auto waiter = weak.lock()) waiter->try_send(boost::system::error_code{});
        });
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Channel>> waiting_;
};

}  // namespace rtc::internal
