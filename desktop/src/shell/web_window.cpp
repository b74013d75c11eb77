/*
 * Builds one top-level web view and ties it to the bridge that its page talks to. The constructor
 * prepares everything, with the script and the web channel in place before a page is loaded; open
 * then shows the window, loads the page and finds the handle by which portal dialogs can be
 * attached to it. Events for the page, among them each resize, go out through bridge_. The handle
 * arrives at once on X11 and through a callback on Wayland, and both ways end in
 * set_dialog_parent, which tells the watchers.
 */
#include "web_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "exported_toplevel.h"

namespace kelvora::shell {
namespace {

// Keeps the view on the application's own pages.
class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent, QString scheme, QString host)
      : QWebEnginePage(profile, parent), scheme_(std::move(scheme)), host_(std::move(host)) {}

 protected:
  // Scheme and host must both match; the path is free. The test holds for frames too, so a page
  // can't embed a foreign site.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
    if (url.scheme() == scheme_ && url.host() == host_) return true;
    // User information and the query are removed, which keeps passwords and tokens in an address
    // out of the log.
    std::fprintf(stderr, "[shell] refused to leave the application's pages for %s (navigation type %d%s)\n",
                 url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery).toStdString().c_str(),
                 static_cast<int>(type), main_frame ? "" : ", in a frame");
    return false;
  }
  // With null Qt opens nothing for a script's window.open or a link that asks for a new window.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  QString scheme_;
  QString host_;
};

}  // namespace

// Tells the page's listeners of every new size of the window, in physical pixels.
class WebWindow::ResizeWatch : public QObject {
 public:
  // The view is the parent and so deletes this filter.
  ResizeWatch(QWidget* view, Bridge* bridge) : QObject(view), view_(view), bridge_(bridge) {}

  // Qt reports logical sizes, so they are multiplied by the pixel ratio, and the added 0.5 makes
  // the cast round: a width of 801 at ratio 1.5 is 1201.5 and is sent as 1202. Returning false
  // lets the view handle the event as well.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && event->type() == QEvent::Resize) {
      auto* resize = static_cast<QResizeEvent*>(event);
      double ratio = view_->devicePixelRatioF();
      nlohmann::json size = {{"width", static_cast<int>(resize->size().width() * ratio + 0.5)},
                             {"height", static_cast<int>(resize->size().height() * ratio + 0.5)}};
      bridge_->send_event(QString::fromUtf8(kResizedEvent), QString::fromStdString(size.dump()));
    }
    return false;
  }

 private:
  QWidget* view_;
  Bridge* bridge_;
};

WebWindow::WebWindow(const WindowSettings& settings, QUrl page_url, QWebEngineProfile* profile, const QString& script,
                     BridgeSetup bridge)
    : settings_(settings), page_url_(std::move(page_url)), view_(std::make_unique<QWebEngineView>()) {
  // The view owns the page, and through it the bridge and the channel. The scheme and host are
  // read here, before bridge is moved from further down.
  auto* page = new AppPage(profile, view_.get(), QString::fromStdString(bridge.scheme),
                           QString::fromStdString(bridge.host));
  view_->setPage(page);
  view_->setWindowTitle(QString::fromStdString(settings.title));
  view_->resize(settings.size.width, settings.size.height);
  if (settings.min_size) view_->setMinimumSize(settings.min_size->width, settings.min_size->height);
  if (settings.max_size) view_->setMaximumSize(settings.max_size->width, settings.max_size->height);
  // Sets the minimum and the maximum at once, so it comes after the two limits above and overrides
  // them.
  if (!settings.resizable) view_->setFixedSize(settings.size.width, settings.size.height);
  if (settings.position) view_->move(settings.position->first, settings.position->second);
  view_->setAcceptDrops(settings.accepts_dropped_files);

  // Qt's own flags already give a framed window with every button; others only when asked.
  const bool default_frame = settings.minimizable && settings.maximizable && settings.closable && settings.decorations &&
                             settings.shadow && !settings.always_on_top && !settings.always_on_bottom &&
                             !settings.skip_taskbar;
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
  if (settings.minimizable) flags |= Qt::WindowMinimizeButtonHint;
  if (settings.maximizable) flags |= Qt::WindowMaximizeButtonHint;
  if (settings.closable) flags |= Qt::WindowCloseButtonHint;
  if (!settings.decorations) flags |= Qt::FramelessWindowHint;
  if (!settings.shadow) flags |= Qt::NoDropShadowWindowHint;
  if (settings.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (settings.always_on_bottom) flags |= Qt::WindowStaysOnBottomHint;
  // A tool window is normally left out of the taskbar.
  if (settings.skip_taskbar) flags |= Qt::Tool;
  // Done before the window is first shown, because setWindowFlags hides a visible one.
  if (!default_frame) view_->setWindowFlags(flags);
  if (settings.transparent) view_->setAttribute(Qt::WA_TranslucentBackground);

  QWebEngineScript injected;
  injected.setName(QStringLiteral("kelvora-page-api"));
  injected.setSourceCode(script);
  // At document creation the script runs before the page's own, which can then rely on the API.
  // The main world shares its globals with the page, and frames don't get the script.
  injected.setInjectionPoint(QWebEngineScript::DocumentCreation);
  injected.setWorldId(QWebEngineScript::MainWorld);
  injected.setRunsOnSubFrames(false);
  page->scripts().insert(injected);

  QWebEngineView* view = view_.get();
  // These callbacks must be set before bridge is moved into the Bridge. They hold the bare view
  // pointer, which stays valid because the Bridge belongs to the view's page.
  bridge.window.set_fullscreen = [view](bool on) {
    // Changes the fullscreen bit alone, so a window that was maximized before is maximized again
    // afterwards.
    if (on) view->setWindowState(view->windowState() | Qt::WindowFullScreen);
    else view->setWindowState(view->windowState() & ~Qt::WindowFullScreen);
  };
  bridge.window.is_fullscreen = [view] { return view->isFullScreen(); };
  bridge_ = new Bridge(std::move(bridge), page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("kelvora"), bridge_);
  // Has to be the world of the injected script, since the channel's transport object is visible
  // only in the world named here.
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  view_->installEventFilter(new ResizeWatch(view_.get(), bridge_));

  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                   [label = settings.label](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     std::fprintf(stderr, "[shell] the page of window %s stopped (status %d, exit code %d)\n",
                                  label.c_str(), static_cast<int>(status), code);
                   });
}

// Defined here, where ExportedToplevel and QWebEngineView are complete types, as their unique_ptr
// members need for deletion.
WebWindow::~WebWindow() = default;

// The order matters: place and state are set before show, so the window appears as it should, and
// the handle is sought after it. A hidden window still loads its page but gets no handle.
void WebWindow::open() {
  if (settings_.centred) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // Replaces a position set by the constructor. The available area leaves out panels: for 1920
      // by 1080 from the origin the centre is (959, 539), so a window of 800 by 600 goes to (559,
      // 239).
      QRect area = screen->availableGeometry();
      view_->move(area.center() - QPoint(view_->width() / 2, view_->height() / 2));
    }
  }
  // Fullscreen wins when both settings are on.
  if (settings_.fullscreen) view_->setWindowState(Qt::WindowFullScreen);
  else if (settings_.maximized) view_->setWindowState(Qt::WindowMaximized);
  if (settings_.visible) view_->show();
  if (settings_.focus && settings_.visible) view_->activateWindow();
  view_->load(page_url_);
  // An X11 window is named by its id, a Wayland-native one by the handle of its export; either
  // exists once the window is shown.
  if (!settings_.visible) return;
  const QString platform = QGuiApplication::platformName();
  // The id is written in hexadecimal without a prefix: window 60817415 becomes "x11:3a00007".
  if (platform == QStringLiteral("xcb"))
    set_dialog_parent(QStringLiteral("x11:%1").arg(static_cast<qulonglong>(view_->winId()), 0, 16).toStdString());
  else if (platform.startsWith(QStringLiteral("wayland")))
    export_toplevel();
}

void WebWindow::export_toplevel() {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  QWindow* window = view_->windowHandle();
  // Without a native window there is nothing to export, and dialog_parent_ stays empty.
  if (!native || !window) return;
  // The lookup returns an untyped pointer, so the resource's name and the type in the cast must
  // agree.
  auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
  auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  if (!surface) return;
  exported_ = ExportedToplevel::start(display, surface,
                                      [this](const std::string& handle) { set_dialog_parent("wayland:" + handle); });
  if (!exported_)
    std::fprintf(stderr, "[shell] window %s: the compositor exports no windows (xdg-foreign); the portal's dialogs are "
                         "not placed on it\n", settings_.label.c_str());
}

// A watcher added late gets the current handle at once. Watchers are never removed, so what they
// capture must stay valid as long as the window.
void WebWindow::watch_dialog_parent(std::function<void(const std::string&)> watcher) {
  if (!dialog_parent_.empty()) watcher(dialog_parent_);
  parent_watchers_.push_back(std::move(watcher));
}

// An unchanged handle is dropped, so watchers hear only of changes. A watcher must not call
// watch_dialog_parent from here, because adding to the vector could invalidate the loop over it.
void WebWindow::set_dialog_parent(std::string handle) {
  if (handle == dialog_parent_) return;
  dialog_parent_ = std::move(handle);
  std::fprintf(stderr, "[shell] window %s: the portal's dialogs belong to %s\n", settings_.label.c_str(),
               dialog_parent_.c_str());
  for (const auto& watcher : parent_watchers_) watcher(dialog_parent_);
}

std::string WebWindow::url() const { return view_->url().toString().toStdString(); }

void WebWindow::navigate(const QUrl& url) { view_->load(url); }

void WebWindow::emit_event(const QString& name, const QString& payload) { bridge_->send_event(name, payload); }

}  // namespace kelvora::shell
