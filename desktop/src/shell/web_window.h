#pragma once
// One window of the shell: a top-level web view made as its WindowSettings say, the bridge on
// its web channel and the page-API scripts injected before the page's own scripts. The view
// stays on the application's own pages: navigation elsewhere (a link, a script, a dropped
// file) and new windows are refused.

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "desktop/shell/app_context.h"

class QWebEngineProfile;
class QWebEngineView;

namespace kelvora::shell {

class ExportedToplevel;

class WebWindow {
 public:
  WebWindow(const WindowSettings& settings, QUrl page, QWebEngineProfile* profile, const QString& script,
            BridgeSetup bridge);
  ~WebWindow();

  const std::string& label() const { return settings_.label; }
  // Shows the window as its settings say and loads its page.
  void open();
  std::string url() const;
  void navigate(const QUrl& url);
  void emit_event(const QString& name, const QString& payload);

  // Calls `watcher` with the window's handle as the desktop portal names windows, once it is
  // known (at once when it is), and again should it change: "x11:<hex id>" for an X11 window,
  // "wayland:<handle>" for a Wayland-native one (the handle of its xdg-foreign export, which comes
  // from the compositor after the window is shown). No call while there is none (the window is
  // not shown, or the compositor exports no windows).
  void watch_dialog_parent(std::function<void(const std::string&)> watcher);

 private:
  void set_dialog_parent(std::string handle);
  // Exports the shown window's Wayland surface, once for each surface.
  void export_toplevel();

  class ResizeWatch;
  WindowSettings settings_;
  QUrl page_url_;
  std::unique_ptr<QWebEngineView> view_;
  std::unique_ptr<ExportedToplevel> exported_;  // goes before the view, whose surface it names
  Bridge* bridge_;  // owned by the view's page
  std::string dialog_parent_;
  std::vector<std::function<void(const std::string&)>> parent_watchers_;
};

}  // namespace kelvora::shell
