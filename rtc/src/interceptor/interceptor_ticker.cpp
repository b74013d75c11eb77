#include "interceptor/interceptor_ticker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace rtc::internal {

struct InterceptorTicker::State {
  State(boost::asio::any_io_executor executor, std::chrono::milliseconds interval, std::function<void()> tick)
      : timer(executor), interval(interval), tick(std::move(tick)) {}
  boost::asio::steady_timer timer;
  std::chrono::milliseconds interval;
  std::function<void()> tick;
  // Held while a tick runs, so that stop() from another thread waits for it (and one from inside the
  // tick does not deadlock).
  std::recursive_mutex running;
  bool stopped = false;
};

namespace {

boost::asio::awaitable<void> run(std::shared_ptr<InterceptorTicker::State> state) {
  for (;;) {
    state->timer.expires_after(state->interval);
    boost::system::error_code ec;
    co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::lock_guard lock(state->running);
    if (state->stopped) co_return;
    state->tick();
  }
}

}  // namespace

std::shared_ptr<InterceptorTicker> InterceptorTicker::start(boost::asio::any_io_executor executor,
                                                            std::chrono::milliseconds interval,
                                                            std::function<void()> tick) {
  auto state = std::make_shared<State>(executor, interval, std::move(tick));
  boost::asio::co_spawn(executor, run(state), boost::asio::detached);
  return std::make_shared<InterceptorTicker>(state);
}

void InterceptorTicker::stop() {
  {
    std::lock_guard lock(state_->running);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // The timer belongs to the executor's threads; wake the loop there so it sees the stop.
  boost::asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

}  // namespace rtc::internal
