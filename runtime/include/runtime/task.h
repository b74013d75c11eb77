#pragma once
// Tasks: C++20 coroutines on the runtime's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <variant>

namespace runtime {

// An asynchronous computation producing a T. It starts when awaited or spawned.
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// The executor every task runs on. A `Runtime` hands one out with executor().
using Executor = boost::asio::any_io_executor;

// The value a finished task or thread of result type T hands over: T itself, or std::monostate
// for void, so that "finished" and "finished with nothing" can be told apart inside
// std::optional and std::variant.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace runtime
