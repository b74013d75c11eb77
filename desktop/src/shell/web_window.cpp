#include "web_window.h"

#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cstdio>

namespace kelvora::shell {

WebWindow::WebWindow(const WindowConfig& config, QWebEngineProfile* profile, const QString& script,
                     BridgeSetup bridge)
    : config_(config), view_(std::make_unique<QWebEngineView>()) {
  auto* page = new QWebEnginePage(profile, view_.get());
  view_->setPage(page);
  view_->setWindowTitle(QString::fromStdString(config.title));
  view_->resize(config.width, config.height);
  view_->setMinimumSize(config.min_width, config.min_height);

  QWebEngineScript injected;
  injected.setName(QStringLiteral("kelvora-bridge"));
  injected.setSourceCode(script);
  injected.setInjectionPoint(QWebEngineScript::DocumentCreation);
  injected.setWorldId(QWebEngineScript::MainWorld);
  injected.setRunsOnSubFrames(false);
  page->scripts().insert(injected);

  bridge_ = new Bridge(std::move(bridge), page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("kelvora"), bridge_);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                   [label = config.label](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     std::fprintf(stderr, "[shell] the page of window %s stopped (status %d, exit code %d)\n",
                                  label.c_str(), static_cast<int>(status), code);
                   });
}

WebWindow::~WebWindow() = default;

void WebWindow::open() {
  view_->show();
  view_->load(QUrl(QString::fromStdString(config_.url)));
}

std::string WebWindow::url() const { return view_->url().toString().toStdString(); }

void WebWindow::navigate(const QUrl& url) { view_->load(url); }

void WebWindow::emit_event(const QString& name, const QString& payload) { bridge_->send_event(name, payload); }

}  // namespace kelvora::shell
