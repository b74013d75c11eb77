#include "bridge.h"

#include <QWebEnginePage>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "byte_store.h"
#include "gui_post.h"

namespace kelvora::shell {

Bridge::Bridge(BridgeSetup setup, QWebEnginePage* page)
    : QObject(page), setup_(std::move(setup)), page_(page) {
  // Test switch: KELVORA_TRACE_BRIDGE=1 prints every invocation's name to standard error.
  const char* trace = std::getenv("KELVORA_TRACE_BRIDGE");
  trace_ = trace && std::strcmp(trace, "1") == 0;
}

bool Bridge::page_is_local() const {
  QUrl url = page_->url();
  return url.scheme() == QString::fromStdString(setup_.scheme) && url.host() == QString::fromStdString(setup_.host);
}

Responder Bridge::responder_for(const QString& id, const std::string& command) {
  QPointer<Bridge> self(this);
  auto gui = setup_.gui;
  return Responder(command, [gui, self, id](Reply reply) {
    auto shared = std::make_shared<Reply>(std::move(reply));
    gui->post([self, id, shared] {
      if (self) self->deliver(id, std::move(*shared));
    });
  });
}

void Bridge::invoke(const QString& id, const QString& command, const QString& args, bool bytes_payload) {
  std::string name = command.toStdString();
  if (trace_) std::fprintf(stderr, "[shell] invoke %s\n", name.c_str());
  Responder responder = responder_for(id, name);
  if (!page_is_local()) {
    responder.error("commands can be invoked only by the application's own page");
    return;
  }
  nlohmann::json parsed = nlohmann::json::object();
  if (!bytes_payload) {
    parsed = nlohmann::json::parse(args.toStdString(), nullptr, false);
    if (parsed.is_discarded()) {
      responder.error("the arguments of command " + name + " are not JSON");
      return;
    }
  }
  Invocation invocation{name, std::move(parsed), bytes_payload, setup_.window_label, responder, setup_.app};
  bool handled = false;
  try {
    handled = *setup_.handler && (*setup_.handler)(invocation);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] command %s threw: %s\n", name.c_str(), e.what());
    responder.error(e.what());
    return;
  }
  if (!handled) responder.error("Command " + name + " not found");
}

void Bridge::deliver(const QString& id, Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::json:
      Q_EMIT this->reply(id, json_reply, QString::fromStdString(reply.text));
      break;
    case Reply::Kind::bytes:
      Q_EMIT this->reply(id, bytes_reply, QString::fromStdString(setup_.bytes->put(std::move(reply.bytes))));
      break;
    case Reply::Kind::error:
      Q_EMIT this->reply(id, error_reply, QString::fromStdString(reply.text));
      break;
  }
}

}  // namespace kelvora::shell
