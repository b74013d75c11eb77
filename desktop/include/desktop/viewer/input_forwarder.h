// The page's input commands reach the host through one first-in-first-out queue per session:
// each session gets one task that sends its messages one after another, in the order the page
// issued them, so a key release can never overtake its key press.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <rc-net/input_msg.h>
#include <rc-net/session.h>
#include <runtime/mutex.h>
#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"

namespace kelvora {

// Receives the outcome of one forwarded message: success, or the send's error text.
using InputReply = std::function<void(runtime::Result<void>)>;

class InputForwarder {
 public:
  InputForwarder() = default;
  InputForwarder(const InputForwarder&) = delete;
  InputForwarder& operator=(const InputForwarder&) = delete;
  ~InputForwarder();

  // Queues the message for the active session, without waiting. With no active session the
  // reply is success at once and nothing is sent. Messages submitted for one session are sent
  // in submission order by that session's sending task (started on `executor` with the first
  // message for the session); each reply comes once its own send has finished.
  void submit(App& app, const runtime::Executor& executor, rc_net::InputMsg msg, InputReply reply);

  // A message waiting in a session's queue, with the share of the session it is sent on.
  struct Queued {
    std::shared_ptr<rc_net::Session> session;
    rc_net::InputMsg msg;
    InputReply reply;
  };

 private:
  struct Queue;
  runtime::Mutex<std::shared_ptr<Queue>> current_;
};

}  // namespace kelvora
