#include "runtime/wait_slot.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace runtime::detail {

namespace {

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

constexpr auto as_tuple_awaitable =
    boost::asio::experimental::as_tuple(boost::asio::use_awaitable_t<Executor>{});

}  // namespace

WaitSlot::~WaitSlot() = default;

void WaitSlot::fire() {
  std::lock_guard lock(mutex_);
  if (fired_) {
    return;
  }
  fired_ = true;
  if (channel_) {
    // Completes a pending receive by posting it; never resumes the waiter inline.
    channel_->try_send(boost::system::error_code{});
  }
}

bool WaitSlot::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

WaitSlot::Channel* WaitSlot::prepare_wait(const Executor& executor) {
  std::lock_guard lock(mutex_);
  if (fired_) {
    return nullptr;
  }
  if (!channel_) {
    channel_ = std::make_unique<Channel>(executor, 1);
  }
  return channel_.get();
}

Task<void> WaitSlot::wait() {
  Channel* channel = prepare_wait(co_await boost::asio::this_coro::executor);
  if (channel == nullptr) {
    co_return;
  }
  auto [ec] = co_await channel->async_receive(as_tuple_awaitable);
  if (ec) {
    throw_aborted();
  }
}

Task<void> WaitSlot::wait_uncancellable() {
  Channel* channel = prepare_wait(co_await boost::asio::this_coro::executor);
  if (channel == nullptr) {
    co_return;
  }
  auto [ec] = co_await channel->async_receive(
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), as_tuple_awaitable));
  (void)ec;
}

Task<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw_aborted();
  }
}

}  // namespace runtime::detail
