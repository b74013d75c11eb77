// The page's input commands reach the host through one first-in-first-out queue per session:
// each session gets one task that sends its messages one after another, in the order the page
// issued them, so a key release can never overtake its key press.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <rc-net/input_msg.h>
#include <rc-net/session.h>
#include <runtime/mutex.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"
#include "desktop/app/log.h"

namespace kelvora {

// Receives the outcome of one forwarded message: success, or the send's error text.
using InputReply = std::function<void(runtime::Result<void>)>;

// Messages one session's queue holds at most while its sending task catches up, and the bytes
// they may take (as the host's input queue: sixteen texts of the data channel's largest message).
inline constexpr std::size_t INPUT_FORWARD_LIMIT = 4096;
inline constexpr std::size_t INPUT_FORWARD_BYTES = 4 * 1024 * 1024;

class InputForwarder {
 public:
  // `limit` and `byte_limit` bound each session's queue; `log` takes the line of each run of
  // dropped messages.
  explicit InputForwarder(std::size_t limit = INPUT_FORWARD_LIMIT,
                          std::function<void(std::string_view)> log = [](std::string_view l) { log_and_print(l); },
                          std::size_t byte_limit = INPUT_FORWARD_BYTES)
      : limit_(limit == 0 ? 1 : limit), byte_limit_(byte_limit), log_(std::move(log)) {}
  InputForwarder(const InputForwarder&) = delete;
  InputForwarder& operator=(const InputForwarder&) = delete;
  ~InputForwarder();

  // Queues the message for the active session, without waiting. With no active session the
  // reply is success at once and nothing is sent. Messages submitted for one session are sent
  // in submission order by that session's sending task (started on `executor` with the first
  // message for the session); each reply comes once its own send has finished. A message that
  // would pass a bound of the queue is dropped and answered at once with "input queue full"; the
  // first drop after a message queued within the bounds is logged. The release of a key or button
  // whose last queued message pressed it is never dropped (see input_queue_budget.h); a mouse
  // release goes out with its button as "right" or "left", as the host reads it.
  void submit(App& app, const runtime::Executor& executor, rc_net::InputMsg msg, InputReply reply);

  // The bytes the current session's queue holds by its account (0 before the first message).
  std::size_t queued_bytes();

  // A message waiting in a session's queue, with the share of the session it is sent on.
  struct Queued {
    std::shared_ptr<rc_net::Session> session;
    rc_net::InputMsg msg;
    InputReply reply;
  };

 private:
  struct Queue;
  std::size_t limit_;
  std::size_t byte_limit_;
  std::function<void(std::string_view)> log_;
  runtime::Mutex<std::shared_ptr<Queue>> current_;
};

}  // namespace kelvora
