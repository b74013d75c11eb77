#pragma once
// Racing waits: select over two or three tasks, and timeout.
//
//   auto r = co_await runtime::select(rx.recv(), cancel.recv());
//   if (r.index() == 0) { std::optional<Event> ev = std::get<0>(std::move(r)); ... }
//
//   std::optional<Config> c = co_await runtime::timeout(180s, next_config(ws));
//
// select starts every task, returns the result of the first one to end (its position in the
// variant says which; void tasks give std::monostate) and cancels the others with Asio
// per-operation cancellation (terminal). It returns only once every loser has ended, so nothing
// of a loser runs on after select has returned. When the first task to end threw, select
// rethrows that exception. The tasks are started one after another from a randomly chosen one
// on, so when several are ready at once, any of them may win (a select in a loop starves none);
// the tasks after the winner are then not started at all.
//
// Cancelling the select itself (it is raced inside another select, for example) cancels every
// task; it then still waits for them to end and gives the first one's outcome, normally the
// operation_aborted error.
//
// The tasks run on a strand of the caller's executor, one at a time; a task that needs to run in
// parallel with its siblings spawns that work on the runtime's executor (a task spawned from
// inside with `co_await this_coro::executor` would inherit the strand). Cancelled waits of this
// runtime (channels, notifications, sleeps) take nothing when cancelled, so a loser loses no item.

#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/wait_slot.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <variant>

namespace runtime {

namespace detail {

template <class... Ts>
class SelectState {
public:
  using Result = std::variant<Value<Ts>...>;
  static constexpr std::size_t count = sizeof...(Ts);

  explicit SelectState(const Executor& caller) : strand(boost::asio::make_strand(caller)) {}

  boost::asio::strand<Executor> strand;
  std::array<boost::asio::cancellation_signal, count> signals;
  WaitSlot all_ended;

  // Everything below is touched only on the strand until all_ended has fired.
  enum class Phase { pending, running, ended };
  std::array<Phase, count> phase{};
  bool decided = false;
  bool cancel_requested = false;
  std::size_t remaining = count;
  std::exception_ptr error;
  std::optional<Result> result;

  // A branch is told to cancel only while it is running, that is suspended in one of its waits:
  // a branch that has not started yet sees `decided` or `cancel_requested` and does not start.
  void cancel_running(std::size_t except) {
    for (std::size_t j = 0; j < count; ++j) {
      if (j != except && phase[j] == Phase::running) {
        signals[j].emit(boost::asio::cancellation_type::terminal);
      }
    }
  }

  void cancel_all() {
    if (remaining == 0) {
      return;
    }
    cancel_requested = true;
    cancel_running(count);
  }

  void branch_ended() {
    if (--remaining == 0) {
      all_ended.fire();
    }
  }
};

template <std::size_t I, class T, class State>
Task<void> run_branch(std::shared_ptr<State> st, Task<T> task) {
  if (st->decided || st->cancel_requested) {
    st->phase[I] = State::Phase::ended;
    co_return;
  }
  st->phase[I] = State::Phase::running;
  std::exception_ptr error;
  std::optional<Value<T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  st->phase[I] = State::Phase::ended;
  // Still on the strand with no suspension since the task ended: no other branch has run in
  // between, so the first branch to end is the one that decides.
  if (!st->decided) {
    st->decided = true;
    if (error) {
      st->error = error;
    } else {
      st->result.emplace(std::in_place_index<I>, std::move(*value));
    }
    st->cancel_running(I);
  }
}

// Where the start order begins: random, so that a select in a loop whose first task is always
// ready does not starve the others.
inline std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

template <class State, class... Ts, std::size_t... Is>
void launch_branches(const std::shared_ptr<State>& st, std::index_sequence<Is...>, Task<Ts>... tasks) {
  const std::array<std::function<void()>, sizeof...(Ts)> launch{std::function<void()>([&st, &task = tasks] {
    boost::asio::co_spawn(st->strand, run_branch<Is, Ts>(st, std::move(task)),
                          boost::asio::bind_cancellation_slot(st->signals[Is].slot(),
                                                              [st](std::exception_ptr) { st->branch_ended(); }));
  })...};
  const std::size_t first = random_start(sizeof...(Ts));
  for (std::size_t k = 0; k < sizeof...(Ts); ++k) {
    launch[(first + k) % sizeof...(Ts)]();
  }
}

}  // namespace detail

// Races the tasks (two or three; more work too) and gives the first result. See above.
template <class... Ts>
Task<std::variant<Value<Ts>...>> select(Task<Ts>... tasks) {
  static_assert(sizeof...(Ts) >= 2, "select needs at least two tasks");
  using State = detail::SelectState<Ts...>;

  auto caller_state = co_await boost::asio::this_coro::cancellation_state;
  if (caller_state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  auto st = std::make_shared<State>(co_await boost::asio::this_coro::executor);

  // Forward a cancellation of this select to the branches, on their strand. The handler sits in
  // the caller's slot until the final wait below resumes; that wait itself ignores cancellation
  // so that the branches are always awaited to their end.
  auto slot = caller_state.slot();
  if (slot.is_connected()) {
    slot.assign([st](boost::asio::cancellation_type_t) {
      boost::asio::post(st->strand, [st] { st->cancel_all(); });
    });
  }

  detail::launch_branches(st, std::index_sequence_for<Ts...>{}, std::move(tasks)...);
  co_await st->all_ended.wait_uncancellable();

  if (st->error) {
    std::rethrow_exception(st->error);
  }
  if (!st->result) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::move(*st->result);
}

// Runs `task` for at most `limit`: its result, or empty when the time ran out (the task is then
// cancelled and has ended when timeout returns). An exception of the task is rethrown.
template <class T>
Task<std::optional<Value<T>>> timeout(Clock::duration limit, Task<T> task) {
  auto r = co_await select(std::move(task), sleep(limit));
  if (r.index() == 0) {
    co_return std::optional<Value<T>>(std::get<0>(std::move(r)));
  }
  co_return std::nullopt;
}

}  // namespace runtime
