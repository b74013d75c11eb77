/*
 * Collects the parts of an application and turns them, with its context, into a running set of web
 * windows. The chained setters only store values; names and context are checked in build, before
 * anything of Qt is created. From there the order matters: environment checks, scheme
 * registration, QApplication, shared core, web profile with its scheme handler, services, and last
 * the windows that use them all. Impl owns these objects, and the bridges hold plain pointers into
 * it.
 */
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <unistd.h>

#include "csp.h"
#include "desktop/shell/shell.h"
#include "environment.h"
#include "page_script.h"
#include "shell_impl.h"
#include "shell_services.h"

namespace kelvora::shell {
namespace {

bool known_service(const std::string& name) {
  return name == "updater" || name == "process" || name == "autostart";
}

void check(const AppContext& context, const Builder::Parts& parts) {
  for (const auto& name : parts.services)
    if (!known_service(name)) throw ShellError("unknown shell service: " + name);
  if (context.scheme.empty() || context.host.empty()) throw ShellError("the application context names no asset scheme");
  if (context.config.windows.empty()) throw ShellError("the application context describes no window");
  // Asset keys start with a slash, so a window whose page is "index.html" needs the asset
  // "/index.html".
  for (const auto& window : context.config.windows)
    if (!context.assets.find("/" + window.page))
      throw ShellError("the embedded assets hold no " + window.page + " for window " + window.label);
  for (const auto& window : context.config.windows)
    if (window.label.empty()) throw ShellError("a window of the application context has no label");
}

void register_scheme(const std::string& name) {
  QWebEngineUrlScheme scheme(QByteArray::fromStdString(name));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  // Qt accepts custom schemes only before the application object exists, so build calls this ahead
  // of QApplication.
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::service(std::string name) {
  parts_.services.push_back(std::move(name));
  return *this;
}

// Has no effect unless the service "autostart" is named too; build hands the implementation on
// only then.
Builder& Builder::autostart(std::shared_ptr<AutostartService> implementation) {
  parts_.autostart = std::move(implementation);
  return *this;
}

Builder& Builder::manage_by_type(std::type_index type, std::shared_ptr<void> value) {
  // emplace leaves an existing entry alone and reports false, so a second value of the same type
  // throws instead of replacing the first.
  if (!parts_.states.emplace(type, std::move(value)).second)
    throw ShellError(std::string("shared state of type ") + type.name() + " is already registered");
  return *this;
}

// Used twice in build: the process service gets the executable and its arguments, the updater only
// the executable.
Builder& Builder::process(std::filesystem::path executable, std::vector<std::string> args) {
  parts_.executable = std::move(executable);
  parts_.args = std::move(args);
  return *this;
}

Builder& Builder::setup(std::function<void(AppHandle)> hook) {
  parts_.setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_.handler = std::move(handler);
  return *this;
}

Builder& Builder::executor(boost::asio::any_io_executor executor) {
  parts_.executor = std::move(executor);
  return *this;
}

std::unique_ptr<Shell> Builder::build(AppContext context) {
  // The web engine can be started once per process.
  static std::atomic<bool> built{false};
  // The flag is set only after all checks below have passed. Until then parts_ is untouched too,
  // so a caller that catches a ShellError from a check can correct the cause and build again.
  if (built.load() || QCoreApplication::instance())
    throw ShellError("the shell can be built only once in a process");
  // On Linux the main thread is the one whose thread id equals the process id.
  if (gettid() != getpid()) throw ShellError("the shell must be built on the process's main thread");
  check(context, parts_);
  prepare_process_environment();
  // Qt aborts the process when it can load no platform plugin; asking first turns that into an
  // exception the caller can report.
  if (auto problem = display_problem()) throw ShellError(*problem);
  if (auto problem = web_engine_problem()) throw ShellError(*problem);
  built = true;

  auto impl = std::make_unique<Shell::Impl>();
  impl->context = std::move(context);
  impl->parts = std::move(parts_);
  parts_ = {};
  // Refers to the context inside Impl, not to the moved-from parameter. Impl is on the heap, so
  // addresses taken from it below stay valid when its unique_ptr moves into the Shell.
  const AppContext& ctx = impl->context;

  register_scheme(ctx.scheme);
  // Must be set before the application object is created to take effect.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // QApplication keeps a reference to argc and uses argv later, so both live in Impl and not on
  // this stack.
  impl->application = std::make_unique<QApplication>(impl->argc, impl->argv);
  std::fprintf(stderr, "[shell] the windows are on Qt's %s platform\n", qPrintable(QGuiApplication::platformName()));
  QCoreApplication::setApplicationName(QString::fromStdString(ctx.config.product_name));
  QCoreApplication::setApplicationVersion(QString::fromStdString(ctx.config.version));
  QCoreApplication::setOrganizationDomain(QString::fromStdString(ctx.config.identifier));
  const WindowIcon& icon = ctx.default_window_icon;
  // Four bytes per pixel: a 32 by 32 icon must bring 4096 bytes. An icon of another size is
  // skipped and the default stays.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    QImage image(icon.rgba.data(), icon.width, icon.height, icon.width * 4, QImage::Format_RGBA8888);
    // QImage only wraps the icon's buffer; copy() gives the pixmap conversion pixels of its own.
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }

  impl->anchor = std::make_unique<QObject>();
  auto core = std::make_shared<detail::AppCore>();
  core->gui = std::make_shared<GuiPost>(impl->anchor.get());
  core->states = impl->parts.states;
  core->executor = impl->parts.executor;
  core->services = impl->parts.services;
  const auto& services = core->services;
  if (std::find(services.begin(), services.end(), "autostart") != services.end()) core->autostart = impl->parts.autostart;
  impl->core = core;

  // Expired raw-byte replies are dropped even when no new reply comes.
  auto* sweep = new QTimer(impl->anchor.get());
  QObject::connect(sweep, &QTimer::timeout, [bytes = &impl->bytes] { bytes->sweep(); });
  // Milliseconds. With a time to live of 30 seconds, an unclaimed reply is gone about 35 seconds
  // after it was stored.
  sweep->start(5000);

  impl->profile = std::make_unique<QWebEngineProfile>();  // off the record: the page keeps nothing on disk
  impl->scheme_handler = std::make_unique<AssetSchemeHandler>(ctx.assets, ctx.host, content_security_policy(ctx.assets),
                                                              impl->bytes, nullptr);
  // The profile does not take ownership of the handler, so Impl keeps it. It is installed before
  // the first window can ask for a page.
  impl->profile->installUrlSchemeHandler(QByteArray::fromStdString(ctx.scheme), impl->scheme_handler.get());

  // Stays empty when the context has no updater configuration, which is how ShellServices learns
  // of it.
  std::optional<UpdaterSettings> updater;
  if (auto config = ctx.updater()) {
    updater.emplace();
    updater->config = std::move(*config);
    updater->current_version = ctx.package_info.version;
    updater->executable = impl->parts.executable;
  }
  impl->services = std::make_unique<ShellServices>(core->services, std::move(updater),
                                                   ProcessSettings{impl->parts.executable, impl->parts.args},
                                                   core->executor);

  // One handler shared by all windows. The pointer is set even when the application gave no
  // handler; the bridge tests the function inside.
  auto handler = std::make_shared<const CommandHandler>(impl->parts.handler);
  for (const auto& settings : ctx.config.windows) {
    const QString script = page_script(ctx.page_api, settings.label);
    QUrl page(QString::fromStdString(ctx.scheme + "://" + ctx.host + "/" + settings.page));
    BridgeSetup bridge{settings.label, ctx.scheme,      ctx.host,  handler, core->gui, AppHandle(core), &impl->bytes,
                       &ctx.authority, impl->services.get(), {}};
    auto window = std::make_unique<WebWindow>(settings, page, impl->profile.get(), script, std::move(bridge));
    // The core gets a plain pointer for lookup by label; impl->windows owns the window.
    core->windows.emplace(settings.label, window.get());
    impl->windows.push_back(std::move(window));
  }
  return std::make_unique<Shell>(std::move(impl));
}

}  // namespace kelvora::shell
