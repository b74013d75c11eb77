#include "runtime/runtime.h"

#include "runtime/panic.h"
#include "runtime/wait_slot.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

namespace runtime {

// The io_context and its workers. Each worker holds a share of the pool, so that a runtime
// destroyed from one of its own workers leaves the last share to that worker, which then
// destroys the io_context after its run() has returned.
struct Runtime::Pool {
  explicit Pool(std::size_t threads) : life(std::make_shared<detail::ContextLife>()) {
    context.emplace(static_cast<int>(threads));
    work.emplace(context->get_executor());
    detail::attach_context_life(*context, life);
  }

  // Destroys the io_context (and with it every task still pending) while no thread outside it
  // is posting a wake-up into it; later wake-ups find it gone and do nothing.
  ~Pool() {
    life->torn_down_by.store(std::this_thread::get_id(), std::memory_order_release);
    {
      std::unique_lock lock(life->mutex);
      work.reset();
      context.reset();
      life->gone = true;
    }
    life->torn_down_by.store(std::thread::id{}, std::memory_order_release);
  }

  std::shared_ptr<detail::ContextLife> life;
  std::optional<boost::asio::io_context> context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

namespace {

void serve(const std::shared_ptr<void>& keep_alive, boost::asio::io_context& context) {
  (void)keep_alive;
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // A handler posted outside `spawn` failed: report it and keep serving.
      report_panic(describe_panic(std::current_exception(), std::source_location::current()));
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) {
    threads = std::thread::hardware_concurrency();
  }
  thread_count_ = std::max<std::size_t>(threads, 2);
  pool_ = std::make_shared<Pool>(thread_count_);
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) {
    std::shared_ptr<Pool> share = pool_;
    threads_.emplace_back([share = std::move(share)]() mutable {
      pthread_setname_np(pthread_self(), "runtime-worker");
      boost::asio::io_context& context = *share->context;
      serve(share, context);
      // Dropping the share here may destroy the pool when the runtime was destroyed from a
      // worker; the io_context is no longer running on this thread, so that is safe.
      share.reset();
    });
  }
}

Runtime::~Runtime() {
  pool_->work.reset();
  pool_->context->stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  pool_.reset();
}

Executor Runtime::executor() const { return pool_->context->get_executor(); }

bool Runtime::on_worker_thread() const { return pool_->context->get_executor().running_in_this_thread(); }

}  // namespace runtime
