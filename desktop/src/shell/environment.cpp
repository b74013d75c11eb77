/*
 * Finds out, before Qt starts, whether a window and the web engine can be opened here, and says
 * why not in words fit for an error message. The display check has two layers: one gathers
 * environment variables, plugin keys and connection results into a DisplayProbe, the other judges
 * that probe without touching the system. Platforms are judged in the order Qt tries them, and the
 * first without a known problem ends the check.
 */
#include "environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <qpa/qplatformintegrationplugin.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "desktop/platform/desktop_session.h"
#include "desktop/shell/shell.h"

namespace kelvora::shell {
namespace {

// Unset and empty become the same; building a std::string from the null pointer of an unset
// variable would be undefined.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A prefix match, so that variants such as wayland-egl are held to the same socket checks.
bool is_wayland(const std::string& platform) { return platform.starts_with("wayland"); }

// What keeps `platform` from opening a window, or empty when nothing this check knows of does.
std::string platform_problem(const std::string& platform, const DisplayProbe& probe) {
  const auto& keys = probe.plugin_keys;
  // The plugin comes first: without it a reachable display is of no use. A platform that is
  // neither Wayland nor xcb, such as offscreen, passes once its plugin is found.
  if (std::find(keys.begin(), keys.end(), platform) == keys.end()) {
    if (platform == "wayland") return "Qt's Wayland platform plugin is not installed";
    if (platform == "xcb") return "Qt's X11 platform plugin (xcb) is not installed";
    return "Qt has no platform plugin \"" + platform + "\"";
  }
  if (is_wayland(platform)) {
    // Emptiness is tested before the connection flag, because the flag also stays false when no
    // connection was tried.
    if (probe.wayland_display.empty()) return "WAYLAND_DISPLAY is not set";
    if (!probe.wayland_connects) return "the Wayland display \"" + probe.wayland_display + "\" accepts no connection";
  } else if (platform == "xcb") {
    if (probe.x_display.empty()) return "DISPLAY is not set";
    if (!probe.x_connects) return "cannot connect to the X display \"" + probe.x_display + "\"";
  }
  return {};
}

// The keys of the platform plugins Qt would find: those in QT_QPA_PLATFORM_PLUGIN_PATH, in the
// platforms folder of each library path, and those linked in. Only the plugins' metadata is read;
// none is loaded.
std::vector<std::string> platform_plugin_keys() {
  std::vector<std::string> keys;
  auto take = [&keys](const QJsonObject& meta) {
    // Plugins of other kinds can lie in the same folders or be linked in; the interface id keeps
    // their keys out of the list.
    if (meta.value(QStringLiteral("IID")).toString() != QStringLiteral(QPlatformIntegrationFactoryInterface_iid)) return;
    const QJsonArray listed = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
    // Lower case, to compare equal to the names qt_platforms returns.
    for (const auto& key : listed) keys.push_back(lower(key.toString().toStdString()));
  };
  QStringList folders;
  if (const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.isEmpty()) folders << own;
  for (const QString& path : QCoreApplication::libraryPaths()) folders << path + QStringLiteral("/platforms");
  for (const QString& folder : folders)
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files))
      if (QLibrary::isLibrary(file.fileName())) take(QPluginLoader(file.absoluteFilePath()).metaData());
  for (const QStaticPlugin& plugin : QPluginLoader::staticPlugins()) take(plugin.metaData());
  return keys;
}

bool x_display_connects() {
  // A busy X server can refuse a connection now and then: a few tries before giving up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // No wait before the first try: five failures add four pauses, 800 ms in all.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The null name makes xcb read DISPLAY. xcb_connect returns an object even on failure, so the
    // error is asked for separately and the object is released either way.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    int failed = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (!failed) return true;
  }
  return false;
}

}  // namespace

void prepare_process_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Chromium refuses to run as root with its sandbox on. A value already in the environment,
    // even an empty one, is left as it is. The variable has to be set before the web engine
    // starts, since it is read there.
    if (geteuid() == 0 && std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr) {
      setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
      std::fprintf(stderr,
                   "[shell] running as root: the web view's sandbox is switched off (QTWEBENGINE_DISABLE_SANDBOX=1)\n");
    }
  });
}

std::vector<std::string> qt_platforms(const std::string& qpa_platform) {
  if (qpa_platform.empty()) return {"wayland", "xcb"};
  std::vector<std::string> platforms;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = qpa_platform.find(';', from);
    // For "wayland-egl;XCB:arg" the first separator is at 11, giving "wayland-egl"; the search
    // resumes at 12, and "XCB:arg" loses its argument and becomes "xcb". Empty entries are
    // skipped, so ";" yields an empty list.
    const std::string entry = qpa_platform.substr(from, end == std::string::npos ? std::string::npos : end - from);
    const std::string name = lower(entry.substr(0, entry.find(':')));
    if (!name.empty()) platforms.push_back(name);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return platforms;
}

std::optional<std::string> display_problem(const DisplayProbe& probe) {
  std::vector<std::string> problems;
  for (const std::string& platform : qt_platforms(probe.qpa_platform)) {
    std::string problem = platform_problem(platform, probe);
    // One usable platform is enough; problems collected from earlier ones are dropped, as Qt would
    // move on to this one.
    if (problem.empty()) return std::nullopt;
    // Each once: wayland and wayland-egl lack the same socket.
    if (std::find(problems.begin(), problems.end(), problem) == problems.end()) problems.push_back(std::move(problem));
  }
  // The list is empty here only when the variable held nothing but separators or entries without a
  // name.
  std::string reasons = problems.empty() ? "QT_QPA_PLATFORM names no platform" : problems.front();
  for (std::size_t i = 1; i < problems.size(); ++i) reasons += "; " + problems[i];
  const std::string chosen = probe.qpa_platform.empty() ? "" : " (QT_QPA_PLATFORM=" + probe.qpa_platform + ")";
  return "no display to open the window on" + chosen + ": " + reasons;
}

std::optional<std::string> display_problem() {
  DisplayProbe probe;
  probe.qpa_platform = env_or_empty("QT_QPA_PLATFORM");
  probe.wayland_display = env_or_empty("WAYLAND_DISPLAY");
  probe.x_display = env_or_empty("DISPLAY");
  probe.plugin_keys = platform_plugin_keys();
  const auto platforms = qt_platforms(probe.qpa_platform);
  // Connecting costs time, so it is done only for a listed platform whose display variable is set.
  // Otherwise the flag stays false and the missing variable is what gets reported.
  if (std::any_of(platforms.begin(), platforms.end(), is_wayland) && !probe.wayland_display.empty())
    probe.wayland_connects = platform::wayland_display_connects();
  if (std::find(platforms.begin(), platforms.end(), "xcb") != platforms.end() && !probe.x_display.empty())
    probe.x_connects = x_display_connects();
  return display_problem(probe);
}

std::optional<std::string> web_engine_problem() {
  // A path in the environment replaces the installed location altogether; if it is wrong, there is
  // no fallback and the message names that path.
  QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (helper.isEmpty())
    helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
  if (!QFileInfo(helper).isExecutable())
    return "the web engine's helper process is missing: " + helper.toStdString();
  return std::nullopt;
}

}  // namespace kelvora::shell
