#pragma once
// One window of the shell: a top-level web view with the configured label, title and sizes,
// the bridge on its web channel and the page script injected before the page's own scripts.

#include <QString>
#include <QUrl>

#include <memory>
#include <string>

#include "bridge.h"
#include "desktop/shell/app_context.h"

class QWebEngineProfile;
class QWebEngineView;

namespace kelvora::shell {

class WebWindow {
 public:
  WebWindow(const WindowConfig& config, QWebEngineProfile* profile, const QString& script, BridgeSetup bridge);
  ~WebWindow();

  const std::string& label() const { return config_.label; }
  // Shows the window and loads its page.
  void open();
  std::string url() const;
  void navigate(const QUrl& url);
  void emit_event(const QString& name, const QString& payload);

 private:
  WindowConfig config_;
  std::unique_ptr<QWebEngineView> view_;
  Bridge* bridge_;  // owned by the view's page
};

}  // namespace kelvora::shell
