#pragma once
// The object the page's script reaches through QWebChannel: it turns each invocation into an
// Invocation, checks where it comes from and, for the shell's own commands, the page's grants,
// and carries replies, channel messages and events back to the page.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/grants.h"
#include "desktop/shell/invocation.h"
#include "desktop/shell/responder.h"

class QWebEnginePage;

namespace kelvora::shell {

class ByteStore;
class GuiPost;
class ShellServices;

// The one window whose page may invoke commands.
inline constexpr const char* kCommandWindow = "main";
// The event a window sends its page's listeners when it was resized: {width, height}.
inline constexpr const char* kResizedEvent = "kelvora://resize";

struct WindowControl {
  std::function<void(bool)> set_fullscreen;
  std::function<bool()> is_fullscreen;
};

struct BridgeSetup {
  std::string window_label;
  std::string scheme;  // invocations are accepted only from pages of {scheme}://{host}
  std::string host;
  std::shared_ptr<const CommandHandler> handler;
  std::shared_ptr<GuiPost> gui;
  AppHandle app;
  ByteStore* bytes = nullptr;
  const GrantAuthority* authority = nullptr;
  ShellServices* services = nullptr;
  WindowControl window;
};

class Bridge : public QObject {
  Q_OBJECT

 public:
  // Kinds of the reply signal.
  enum ReplyKind { json_reply = 0, bytes_reply = 1, error_reply = 2 };

  Bridge(BridgeSetup setup, QWebEnginePage* page);

  // Called by the page: `id` is the page's own key of the invocation ("{document}:{n}"),
  // `args` its JSON text.
  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& args, bool bytes_payload);

  // Event-loop thread only. The event reaches the page only when it listens for it.
  void deliver(const QString& id, Reply reply);
  void send_event(const QString& name, const QString& payload);

 Q_SIGNALS:
  void reply(const QString& id, int kind, const QString& payload);
  void event(const QString& name, const QString& payload);
  void channel(const QString& id, const QString& payload);

 private:
  bool page_is_local() const;
  Responder responder_for(const QString& id, const std::string& command);
  ChannelSender channel_sender();
  void run_shell_command(const std::string& ns, const std::string& command, Invocation& invocation);
  void note_document(const QString& id);

  BridgeSetup setup_;
  QWebEnginePage* page_;
  bool trace_;
  QString document_;                                 // the document whose listeners are kept
  std::map<std::string, std::set<std::uint32_t>> listeners_;  // event -> handler ids of the page
};

}  // namespace kelvora::shell
