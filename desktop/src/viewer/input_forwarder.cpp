#include "desktop/viewer/input_forwarder.h"

#include <utility>

#include <runtime/channel.h>
#include <runtime/spawn.h>

namespace kelvora {

// The queue of one session. The session is known only by identity (a weak reference), so the
// forwarder never keeps a finished session alive; each queued message holds its own share.
struct InputForwarder::Queue {
  std::weak_ptr<rc_net::Session> session;
  runtime::Sender<Queued> tx;
  bool dropping = false;  // the last message was dropped on a full queue
};

namespace {

// Sends the session's messages one by one until the forwarder lets go of the queue's sender
// (another session took over) and what was queued has been sent.
runtime::Task<void> send_in_order(runtime::Receiver<InputForwarder::Queued> rx) {
  for (;;) {
    std::optional<InputForwarder::Queued> item = co_await rx.recv();
    if (!item) break;
    runtime::Result<void> sent = co_await item->session->send_input(item->msg);
    item->session.reset();
    if (item->reply) item->reply(std::move(sent));
  }
}

bool holds(const std::weak_ptr<rc_net::Session>& held, const std::shared_ptr<rc_net::Session>& session) {
  return !held.owner_before(session) && !session.owner_before(held) && !held.expired();
}

}  // namespace

InputForwarder::~InputForwarder() = default;

void InputForwarder::submit(App& app, const runtime::Executor& executor, rc_net::InputMsg msg, InputReply reply) {
  std::shared_ptr<rc_net::Session> session = current_session(app);
  if (!session) {
    if (reply) reply(runtime::Result<void>());
    return;
  }
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Queue> replaced;  // released outside the lock: its task then finishes and ends
  {
    auto current = current_.lock();
    if (!*current || !holds((*current)->session, session)) {
      auto [tx, rx] = runtime::channel<Queued>(limit_);
      replaced = std::exchange(*current, std::make_shared<Queue>(Queue{session, std::move(tx)}));
      runtime::spawn(executor, send_in_order(std::move(rx)));
    }
    queue = *current;
    // Queued under the lock, so that two submissions for one session keep their order.
    auto failed = queue->tx.try_send(Queued{session, std::move(msg), reply});
    if (!failed) {
      queue->dropping = false;
    } else if (failed->reason == runtime::TrySendError<Queued>::Reason::full) {
      if (!std::exchange(queue->dropping, true)) {
        log_("[viewer] input queue full - dropping input until the host catches up");
      }
      if (reply) reply(runtime::error("input queue full"));
    } else {
      // The sending task is gone (it panicked); nothing else can send for this session.
      current->reset();
      if (reply) reply(runtime::error("data channel not ready"));
    }
  }
}

}  // namespace kelvora
