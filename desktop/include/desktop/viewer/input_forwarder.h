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

// Messages one session's queue holds at most while its sending task catches up.
inline constexpr std::size_t INPUT_FORWARD_LIMIT = 4096;

class InputForwarder {
 public:
  // `limit` bounds each session's queue; `log` takes the line of each run of dropped messages.
  explicit InputForwarder(std::size_t limit = INPUT_FORWARD_LIMIT,
                          std::function<void(std::string_view)> log = [](std::string_view l) { log_and_print(l); })
      : limit_(limit == 0 ? 1 : limit), log_(std::move(log)) {}
  InputForwarder(const InputForwarder&) = delete;
  InputForwarder& operator=(const InputForwarder&) = delete;
  ~InputForwarder();

  // Queues the message for the active session, without waiting. With no active session the
  // reply is success at once and nothing is sent. Messages submitted for one session are sent
  // in submission order by that session's sending task (started on `executor` with the first
  // message for the session); each reply comes once its own send has finished. A message that
  // finds the queue full is dropped and answered at once with "input queue full"; the first drop
  // after a queued message is logged.
  void submit(App& app, const runtime::Executor& executor, rc_net::InputMsg msg, InputReply reply);

  // A message waiting in a session's queue, with the share of the session it is sent on.
  struct Queued {
    std::shared_ptr<rc_net::Session> session;
    rc_net::InputMsg msg;
    InputReply reply;
  };

 private:
  struct Queue;
  std::size_t limit_;
  std::function<void(std::string_view)> log_;
  runtime::Mutex<std::shared_ptr<Queue>> current_;
};

}  // namespace kelvora
