#pragma once
// The object the page's script reaches through QWebChannel: it turns each invocation into an
// Invocation for the command handler and carries replies and events back to the page.

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/invocation.h"
#include "desktop/shell/responder.h"

class QWebEnginePage;

namespace kelvora::shell {

class ByteStore;
class GuiPost;

struct BridgeSetup {
  std::string window_label;
  std::string scheme;  // invocations are accepted only from pages of {scheme}://{host}
  std::string host;
  std::shared_ptr<const CommandHandler> handler;
  std::shared_ptr<GuiPost> gui;
  AppHandle app;
  ByteStore* bytes = nullptr;
};

class Bridge : public QObject {
  Q_OBJECT

 public:
  // Kinds of the reply signal.
  enum ReplyKind { json_reply = 0, bytes_reply = 1, error_reply = 2 };

  Bridge(BridgeSetup setup, QWebEnginePage* page);

  // Called by the page: `id` is the page's own key of the invocation, `args` its JSON text.
  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& args, bool bytes_payload);

  // Event-loop thread only.
  void deliver(const QString& id, Reply reply);
  void send_event(const QString& name, const QString& payload) { Q_EMIT event(name, payload); }

 Q_SIGNALS:
  void reply(const QString& id, int kind, const QString& payload);
  void event(const QString& name, const QString& payload);

 private:
  bool page_is_local() const;
  Responder responder_for(const QString& id, const std::string& command);

  BridgeSetup setup_;
  QWebEnginePage* page_;
  bool trace_;
};

}  // namespace kelvora::shell
