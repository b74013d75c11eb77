#include "desktop/startup/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <source_location>
#include <system_error>

#include <fmt/format.h>

#include <runtime/panic.h>
#include <runtime/runtime.h>
#include <runtime/spawn.h>
#include <runtime/thread.h>

#include "desktop/account/session_keeper.h"
#include "desktop/app/app_state.h"
#include "startup/account_commands.h"
#include "desktop/startup/dispatcher.h"
#include "desktop/app/flags.h"
#include "desktop/app/harness.h"
#include "desktop/app/log.h"
#include "desktop/app/version.h"
#include "desktop/app/watchdog.h"
#include "desktop/platform/autostart.h"
#include "desktop/viewer/viewer_commands.h"
#include "desktop/viewer/viewer_connect.h"

namespace kelvora {

void fail_startup(const std::string& text) {
  const auto here = std::source_location::current();
  runtime::report_panic(fmt::format("{}:{}:{}\n{}", here.file_name(), here.line(), here.column(), text));
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

// The shell's launch-at-login service, played by an XDG autostart entry.
class XdgAutostart final : public shell::AutostartService {
 public:
  runtime::Result<void> enable() override { return platform::autostart_enable(); }
  runtime::Result<void> disable() override { return platform::autostart_disable(); }
};

// The window "main" as the watchdog reaches it. The shell runs each call on the event-loop thread
// and its caller waits for the answer; that wait is made on a thread of its own, so the
// watchdog's task awaits it without holding a worker of the runtime while the event loop is busy.
runtime::Task<std::optional<runtime::Result<std::string>>> main_window_address(shell::AppHandle app) {
  std::optional<runtime::JoinHandle<std::optional<std::string>>> asked;
  try {
    asked.emplace(runtime::spawn_blocking([app] { return app.window_url("main"); }));
  } catch (const std::system_error& e) {
    co_return runtime::Result<std::string>(runtime::error(e.what()));
  }
  std::optional<std::optional<std::string>> url = co_await asked->join();
  if (!url || !*url) co_return std::nullopt;
  co_return runtime::Result<std::string>(std::move(**url));
}

runtime::Task<runtime::Result<void>> reload_main_window(shell::AppHandle app, std::string url) {
  std::optional<runtime::JoinHandle<runtime::Result<void>>> asked;
  try {
    asked.emplace(runtime::spawn_blocking([app, url] { return app.navigate("main", url); }));
  } catch (const std::system_error& e) {
    co_return runtime::error(e.what());
  }
  std::optional<runtime::Result<void>> reloaded = co_await asked->join();
  if (!reloaded) co_return runtime::error("the reload failed on the event loop");
  co_return std::move(*reloaded);
}

}  // namespace

void setup_hook(shell::AppHandle app) {
  // The portal's dialogs belong to the main window.
  app.watch_dialog_parent("main", [state = app.state<App>()](const std::string& handle) {
    *state->dialog_parent.lock() = handle;
  });
  // The background tasks, each detached with its own copy of the handle: the session keeper
  // first, then the watchdog and the self-test roles.
  KeeperOptions keeper;
  keeper.presence = program_presence_options(app, app.executor());
  keeper.emit = [app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
  runtime::spawn(app.executor(), session_keeper(app.state<App>(), std::move(keeper)));

  WatchdogView main_window{
      [app]() { return main_window_address(app); },
      [app](const std::string& url) { return reload_main_window(app, url); }};
  runtime::spawn(app.executor(), run_webview_watchdog(app.state<App>()->frame_slot, std::move(main_window)));

  // The self-test roles; the task ends at once when neither role is asked for. The viewer
  // role's supervisor tells the page about the link as the page's own connect would.
  HarnessEnv harness;
  harness.app = app.state<App>();
  harness.supervision = viewer_supervisor_env(
      harness.app, [app](std::string_view event) { app.emit(event, "null"); }, page_host_control(app));
  runtime::spawn(app.executor(), run_harness(std::move(harness)));
}

int run_main(int argc, char** argv, const StartupOverrides& overrides) {
  apply_flags(argc, argv);
  shell::prepare_process_environment();  // the web engine's own variables, while no other thread runs
  init_log();
  log_and_print(fmt::format("[boot] Kelvora v{} {} build {}", kVersion, kPlatform, kBuild));
  if (diag_enabled()) {
    const char* reason = rc_diag_is_one() ? "RC_DIAG=1" : "diag.on marker";
    log_and_print(fmt::format("[boot] diag on ({}) - per-second [diag1s] forensics", reason));
  }

  runtime::Runtime rt;
  shell::Builder builder;
  builder.executor(rt.executor());
  builder.service("updater").service("process").service("autostart");
  auto autostart = std::make_shared<XdgAutostart>();
  builder.autostart(autostart);
  auto app = std::make_shared<App>();
  builder.manage(app);
  builder.setup(setup_hook);
  builder.invoke_handler(Dispatcher{app, autostart});
  // Relaunch starts this program again, with the same arguments, from the path it was started
  // from (an update replaces the file there).
  builder.process(overrides.executable.value_or(shell::current_executable()),
                  std::vector<std::string>(argv + std::min(argc, 1), argv + argc));

  std::optional<shell::AppContext> context;
  try {
    auto thread = runtime::spawn_thread<shell::AppContext>(
        "create-app-context", [assets = shell::embedded_assets()]() mutable {
          return shell::create_app_context(std::move(assets));
        },
        kConfigThreadStack);
    context = thread.join();
  } catch (const std::system_error& e) {
    fail_startup(fmt::format("unable to create thread with 8MiB stack: {}", e.what()));
  }
  if (!context) {
    std::fputs("failed to create the generated application context (a panic during creation)\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }

  if (overrides.context) overrides.context(*context);

  std::unique_ptr<shell::Shell> shell;
  try {
    shell = builder.build(std::move(*context));
  } catch (const std::exception& e) {
    fail_startup(fmt::format("error while running the Kelvora shell: {}", e.what()));
  }
  return shell->run();
}

}  // namespace kelvora
