#include "environment.h"

#include <QFileInfo>
#include <QLibraryInfo>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "desktop/shell/shell.h"

namespace kelvora::shell {

void prepare_process_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (geteuid() == 0 && std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr) {
      setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
      std::fprintf(stderr,
                   "[shell] running as root: the web view's sandbox is switched off (QTWEBENGINE_DISABLE_SANDBOX=1)\n");
    }
  });
}

std::optional<std::string> display_problem() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && std::string_view(platform).substr(0, 3) != "xcb") return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  if (!platform && std::getenv("WAYLAND_DISPLAY") && !display) return std::nullopt;
  if (!display || !*display) return "no display to open the window on: DISPLAY is not set";
  // A busy X server can refuse a connection now and then: a few tries before giving up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    int failed = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (!failed) return std::nullopt;
  }
  return std::string("cannot connect to the X display \"") + display + "\"";
}

std::optional<std::string> web_engine_problem() {
  QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (helper.isEmpty())
    helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
  if (!QFileInfo(helper).isExecutable())
    return "the web engine's helper process is missing: " + helper.toStdString();
  return std::nullopt;
}

}  // namespace kelvora::shell
