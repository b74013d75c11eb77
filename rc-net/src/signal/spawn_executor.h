// Where a flow starts a task that outlives it.
#pragma once

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <runtime/task.h>

namespace rc_net::detail {

// The calling coroutine's executor without the strand that a racing wait (runtime::select) runs
// its branches on, so that a detached task does not queue behind the branches of an old race.
inline runtime::Task<runtime::Executor> spawn_executor() {
  runtime::Executor ex = co_await boost::asio::this_coro::executor;
  if (auto* strand = ex.target<boost::asio::strand<runtime::Executor>>()) co_return strand->get_inner_executor();
  co_return ex;
}

}  // namespace rc_net::detail
