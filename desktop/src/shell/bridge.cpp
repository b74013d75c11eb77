/*
 * Takes each command the page invokes, refuses it or runs it, and sends the outcome back as a Qt
 * signal. An invocation passes the origin and window checks before its arguments are parsed; it
 * then goes either to the shell's own commands, which also need a grant, or to the application's
 * handler. Replies and channel messages are posted through the GUI queue, because signals to the
 * page are emitted on the event-loop thread. The listener table filled by listen and unlisten
 * decides whether send_event emits anything.
 */
#include "bridge.h"

#include <QWebEnginePage>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "byte_store.h"
#include "gui_post.h"
#include "shell_services.h"

namespace kelvora::shell {

// The page is the QObject parent, so the bridge is deleted with it and page_ needs no null check.
Bridge::Bridge(BridgeSetup setup, QWebEnginePage* page)
    : QObject(page), setup_(std::move(setup)), page_(page) {
  // Test switch: KELVORA_TRACE_BRIDGE=1 prints every invocation's name to standard error.
  const char* trace = std::getenv("KELVORA_TRACE_BRIDGE");
  trace_ = trace && std::strcmp(trace, "1") == 0;
}

bool Bridge::page_is_local() const {
  // The URL is read at each call, since the view may have navigated since the last one. QUrl holds
  // scheme and host in lower case, so a setup value with capitals would match no page.
  QUrl url = page_->url();
  return url.scheme() == QString::fromStdString(setup_.scheme) && url.host() == QString::fromStdString(setup_.host);
}

Responder Bridge::responder_for(const QString& id, const std::string& command) {
  // The reply may come after the bridge is gone, so the closure holds a QPointer and tests it only
  // inside the posted task, on the thread where the bridge lives. The shared pointer keeps that
  // task copyable without copying the reply's bytes.
  QPointer<Bridge> self(this);
  auto gui = setup_.gui;
  return Responder(command, [gui, self, id](Reply reply) {
    auto shared = std::make_shared<Reply>(std::move(reply));
    gui->post([self, id, shared] {
      if (self) self->deliver(id, std::move(*shared));
    });
  });
}

ChannelSender Bridge::channel_sender() {
  QPointer<Bridge> self(this);
  auto gui = setup_.gui;
  return [gui, self](const std::string& channel_id, std::string payload) {
    gui->post([self, id = QString::fromStdString(channel_id), text = QString::fromStdString(payload)] {
      if (self) Q_EMIT self->channel(id, text);
    });
  };
}

// A new document in the view (a reload) has none of the listeners of the one before.
void Bridge::note_document(const QString& id) {
  // The part before the first colon names the document: "d1:5" and "d1:6" both give "d1" and keep
  // the listeners, while "d2:1" clears them.
  QString document = id.section(':', 0, 0);
  if (document == document_) return;
  document_ = document;
  listeners_.clear();
}

void Bridge::invoke(const QString& id, const QString& command, const QString& args, bool bytes_payload) {
  std::string name = command.toStdString();
  if (trace_) std::fprintf(stderr, "[shell] invoke %s\n", name.c_str());
  // Made before any check, so that every refusal below can be answered under the page's id.
  Responder responder = responder_for(id, name);
  if (!page_is_local()) {
    responder.error("commands can be invoked only by the application's own page");
    return;
  }
  if (setup_.window_label != kCommandWindow) {
    responder.error("commands can be invoked only from the window " + std::string(kCommandWindow));
    return;
  }
  // Runs only after both checks, so a refused invocation cannot clear the listeners.
  note_document(id);
  nlohmann::json parsed = nlohmann::json::object();
  if (!bytes_payload) {
    // With exceptions off, malformed text gives a discarded value instead of a throw. A bytes
    // payload skips the parsing and keeps the empty object.
    parsed = nlohmann::json::parse(args.toStdString(), nullptr, false);
    if (parsed.is_discarded()) {
      responder.error("the arguments of command " + name + " are not JSON");
      return;
    }
  }
  Invocation invocation{name, std::move(parsed), bytes_payload, setup_.window_label, responder, setup_.app,
                        channel_sender()};

  // Names that split into shell parts end in this block and never reach the application's handler.
  if (auto parts = shell_command_parts(name)) {
    if (!setup_.authority) return responder.error(name + " not allowed: the shell has no command grants");
    if (auto refused = setup_.authority->check(name, setup_.window_label, true)) return responder.error(*refused);
    try {
      run_shell_command(parts->first, parts->second, invocation);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] command %s threw: %s\n", name.c_str(), e.what());
      responder.error(e.what());
    }
    return;
  }

  bool handled = false;
  try {
    // An empty handler function counts as not handled, so the page gets the "not found" error
    // instead of std::bad_function_call.
    handled = *setup_.handler && (*setup_.handler)(invocation);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] command %s threw: %s\n", name.c_str(), e.what());
    responder.error(e.what());
    return;
  }
  if (!handled) responder.error("Command " + name + " not found");
}

void Bridge::run_shell_command(const std::string& ns, const std::string& command, Invocation& inv) {
  if (ns == "event" && command == "listen") {
    auto event = arg<std::string>(inv, "event");
    if (!event) return;
    auto handler = arg<std::uint32_t>(inv, "handler");
    if (!handler) return;
    listeners_[*event].insert(*handler);
    // The handler id doubles as the event id: listening with handler 7 answers "7", and unlisten
    // passes 7 back as eventId. Listening twice with one id leaves a single entry in the set.
    return inv.responder.json(std::to_string(*handler));
  }
  if (ns == "event" && command == "unlisten") {
    auto event = arg<std::string>(inv, "event");
    if (!event) return;
    auto handler = arg<std::uint32_t>(inv, "eventId");
    if (!handler) return;
    if (auto found = listeners_.find(*event); found != listeners_.end()) {
      found->second.erase(*handler);
      if (found->second.empty()) listeners_.erase(found);
    }
    return inv.responder.json("null");
  }
  // Without a fullscreen function the command falls through to the services and, if they don't
  // take it, to the "not found" error.
  if (ns == "window" && command == "set_fullscreen" && setup_.window.set_fullscreen) {
    auto value = arg<bool>(inv, "value");
    if (!value) return;
    setup_.window.set_fullscreen(*value);
    return inv.responder.json("null");
  }
  if (ns == "window" && command == "is_fullscreen" && setup_.window.is_fullscreen) {
    return inv.responder.json(setup_.window.is_fullscreen() ? "true" : "false");
  }
  if (setup_.services && setup_.services->handle(ns, command, inv)) return;
  // Granted but not built here (tray, menus, exit, ...): answered as any command the shell
  // does not have.
  inv.responder.error("Command " + inv.command + " not found");
}

void Bridge::send_event(const QString& name, const QString& payload) {
  auto found = listeners_.find(name.toStdString());
  if (found == listeners_.end() || found->second.empty()) return;
  Q_EMIT event(name, payload);
}

void Bridge::deliver(const QString& id, Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::json:
      // The parameter hides the signal of the same name, hence this->reply.
      Q_EMIT this->reply(id, json_reply, QString::fromStdString(reply.text));
      break;
    case Reply::Kind::bytes:
      // Only the one-time key travels in the signal. The page has to load the bytes under it
      // before the store drops them.
      Q_EMIT this->reply(id, bytes_reply, QString::fromStdString(setup_.bytes->put(std::move(reply.bytes))));
      break;
    case Reply::Kind::error:
      Q_EMIT this->reply(id, error_reply, QString::fromStdString(reply.text));
      break;
  }
}

}  // namespace kelvora::shell
