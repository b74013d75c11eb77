#include "runtime/wait_slot.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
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

// Holds the ContextLife of a Runtime's io_context inside that io_context.
class ContextLifeService : public boost::asio::execution_context::service {
public:
  using key_type = ContextLifeService;
  static boost::asio::execution_context::id id;

  explicit ContextLifeService(boost::asio::execution_context& context) : service(context) {}

  std::shared_ptr<ContextLife> life;  // set once, before the context is shared with anyone

private:
  void shutdown() override {}
};

boost::asio::execution_context::id ContextLifeService::id;

bool tearing_down_here(const ContextLife& life) {
  return life.torn_down_by.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// The life whose lock this thread holds shared while it lets go of a fired slot.
thread_local const ContextLife* t_life_held = nullptr;

}  // namespace

void attach_context_life(boost::asio::execution_context& context, std::shared_ptr<ContextLife> life) {
  boost::asio::use_service<ContextLifeService>(context).life = std::move(life);
}

std::shared_ptr<ContextLife> find_context_life(const Executor& executor) {
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<ContextLifeService>(context)) {
    return nullptr;
  }
  return boost::asio::use_service<ContextLifeService>(context).life;
}

WaitSlot::~WaitSlot() {
  if (!channel_ || !life_) {
    return;
  }
  if (tearing_down_here(*life_) || t_life_held == life_.get()) {
    // Destroyed with the io_context, whose services are still there, or by a wake-up that holds
    // the context's life: a normal destruction.
    return;
  }
  std::shared_lock lock(life_->mutex);
  if (life_->gone) {
    // The io_context and the channel's service are gone; the channel cannot be destroyed
    // without them. Only a wake-up that outlived its runtime gets here; the few bytes stay.
    (void)channel_.release();
  }
  channel_.reset();
}

void WaitSlot::fire() {
  std::shared_ptr<WaitSlot> none;
  fire_and_release(none);
}

void WaitSlot::fire(std::shared_ptr<WaitSlot>&& slot) {
  std::shared_ptr<WaitSlot> held = std::move(slot);
  if (held) {
    held->fire_and_release(held);
  }
}

// Fires this slot and lets go of `self` (a reference to this slot, or empty) while the
// io_context is still guaranteed to be there.
void WaitSlot::fire_and_release(std::shared_ptr<WaitSlot>& self) {
  Channel* channel = nullptr;
  std::shared_ptr<ContextLife> life;
  {
    std::lock_guard lock(mutex_);
    if (fired_) {
      return;
    }
    fired_ = true;
    channel = channel_.get();
    life = life_;
  }
  // The channel lives as long as this slot, which the caller holds. Without a channel nobody is
  // suspended yet: the waiter sees fired_ when it comes.
  if (channel == nullptr) {
    return;
  }
  if (!life) {
    channel->try_send(boost::system::error_code{});
    return;
  }
  if (tearing_down_here(*life)) {
    return;  // the waiter is being destroyed with its io_context
  }
  std::shared_lock lock(life->mutex);
  if (life->gone) {
    return;  // nothing to wake any more
  }
  // Completes the pending receive by posting it; never resumes the waiter inline.
  channel->try_send(boost::system::error_code{});
  t_life_held = life.get();
  self.reset();  // may destroy this slot, still under the lock
  t_life_held = nullptr;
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
    life_ = find_context_life(executor);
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
