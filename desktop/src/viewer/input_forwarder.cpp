#include "desktop/viewer/input_forwarder.h"

#include <utility>
#include <variant>

#include <desktop/host/input/input_queue_budget.h>
#include <runtime/channel.h>
#include <runtime/spawn.h>

namespace kelvora {

// The queue of one session. The session is known only by identity (a weak reference), so the
// forwarder never keeps a finished session alive; each queued message holds its own share.
struct InputForwarder::Queue {
  std::weak_ptr<rc_net::Session> session;
  runtime::Sender<Queued> tx;
  std::shared_ptr<InputQueueBudget> budget;  // shared with the sending task, which takes from it
};

namespace {

// The bytes a queued message is counted with: its entry and its texts.
std::size_t forward_bytes(const rc_net::InputMsg& msg) {
  std::size_t text = 0;
  if (const auto* mouse = std::get_if<rc_net::input::Mouse>(&msg)) text = mouse->kind.size() + mouse->button.size();
  if (const auto* typed = std::get_if<rc_net::input::Text>(&msg)) text = typed->s.size();
  return sizeof(InputForwarder::Queued) + text;
}

std::optional<HoldChange> hold_change(const rc_net::InputMsg& msg) {
  if (const auto* key = std::get_if<rc_net::input::Key>(&msg)) return key_hold_change(key->code, key->down);
  if (const auto* mouse = std::get_if<rc_net::input::Mouse>(&msg)) return button_hold_change(mouse->kind, mouse->button);
  return std::nullopt;
}

// Sends the session's messages one by one until the forwarder lets go of the queue's sender
// (another session took over) and what was queued has been sent.
runtime::Task<void> send_in_order(runtime::Receiver<InputForwarder::Queued> rx,
                                  std::shared_ptr<InputQueueBudget> budget) {
  for (;;) {
    std::optional<InputForwarder::Queued> item = co_await rx.recv();
    if (!item) break;
    budget->taken(forward_bytes(item->msg));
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

std::size_t InputForwarder::queued_bytes() {
  auto current = current_.lock();
  return *current ? (*current)->budget->bytes() : 0;
}

void InputForwarder::submit(App& app, const runtime::Executor& executor, rc_net::InputMsg msg, InputReply reply) {
  std::shared_ptr<rc_net::Session> session = current_session(app);
  if (!session) {
    if (reply) reply(runtime::Result<void>());
    return;
  }
  const std::optional<HoldChange> change = hold_change(msg);
  auto* mouse = std::get_if<rc_net::input::Mouse>(&msg);
  if (mouse != nullptr && change && !change->down) mouse->button = release_button(mouse->button);
  const std::size_t bytes = forward_bytes(msg);
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Queue> replaced;  // released outside the lock: its task then finishes and ends
  {
    auto current = current_.lock();
    if (!*current || !holds((*current)->session, session)) {
      // The channel has room for every release the budget lets past its bounds.
      auto [tx, rx] = runtime::channel<Queued>(limit_ + kHoldIds);
      auto budget = std::make_shared<InputQueueBudget>(limit_, byte_limit_);
      replaced = std::exchange(*current, std::make_shared<Queue>(Queue{session, std::move(tx), budget}));
      runtime::spawn(executor, send_in_order(std::move(rx), std::move(budget)));
    }
    queue = *current;
    const InputAdmission admitted = queue->budget->admit(bytes, change);
    if (admitted == InputAdmission::drop_first || admitted == InputAdmission::drop_again) {
      if (admitted == InputAdmission::drop_first) {
        log_("[viewer] input queue full - dropping input until the host catches up");
      }
      if (reply) reply(runtime::error("input queue full"));
      return;
    }
    // Queued under the lock, so that two submissions for one session keep their order.
    auto failed = queue->tx.try_send(Queued{session, std::move(msg), reply});
    if (!failed) return;
    queue->budget->taken(bytes);
    if (failed->reason == runtime::TrySendError<Queued>::Reason::full) {
      if (reply) reply(runtime::error("input queue full"));
    } else {
      // The sending task is gone (it panicked); nothing else can send for this session.
      current->reset();
      if (reply) reply(runtime::error("data channel not ready"));
    }
  }
}

}  // namespace kelvora
