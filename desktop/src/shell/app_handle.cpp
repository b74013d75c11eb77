/*
 * Lets code on any thread act on the shell through a shared AppCore. Window access is posted to
 * the event-loop thread, because the window map may be touched only there; emit,
 * watch_dialog_parent and exit return without waiting, while window_url and navigate wait for an
 * answer through on_gui. The remaining getters read fields that are fixed once the shell is built,
 * so they need no posting. A handle without a core does nothing, returns an empty value or reports
 * an error.
 */
#include "desktop/shell/app_handle.h"

#include <QCoreApplication>
#include <QUrl>

#include <future>

#include "app_core.h"
#include "desktop/shell/shell.h"
#include "web_window.h"

namespace kelvora::shell {
namespace {

// Runs `task` on the event-loop thread and waits for its result; `fallback` when the shell is
// gone before it could run.
template <class R, class F>
R on_gui(const detail::AppCore& core, F task, R fallback) {
  // Running the task directly is required here: posting to the own thread and then waiting would
  // block the loop that has to run it.
  if (core.gui->on_gui_thread()) return task();
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  if (!core.gui->post([promise, task]() mutable { promise->set_value(task()); })) return fallback;
  try {
    return result.get();
  } catch (const std::future_error&) {  // dropped with the shell
    return fallback;
  }
}

}  // namespace

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!core_) return;
  // The event name is copied into a QString before posting, as the caller's view may be gone when
  // the closure runs. Capturing core keeps the window map alive until then.
  core_->gui->post([core = core_, name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
                    payload = QString::fromStdString(payload_json)] {
    for (auto& [label, window] : core->windows) window->emit_event(name, payload);
  });
}

void AppHandle::watch_dialog_parent(std::string_view label, std::function<void(const std::string&)> watcher) const {
  if (!core_) return;
  core_->gui->post([core = core_, label = std::string(label), watcher = std::move(watcher)]() mutable {
    // The label is looked up when the closure runs, not when it is posted; if no window has it by
    // then, the watcher is dropped silently.
    auto found = core->windows.find(label);
    if (found != core->windows.end()) found->second->watch_dialog_parent(std::move(watcher));
  });
}

std::optional<std::string> AppHandle::window_url(std::string_view label) const {
  if (!core_) return std::nullopt;
  return on_gui<std::optional<std::string>>(
      *core_,
      [core = core_, label = std::string(label)]() -> std::optional<std::string> {
        auto found = core->windows.find(label);
        if (found == core->windows.end()) return std::nullopt;
        return found->second->url();
      },
      std::nullopt);
}

runtime::Result<void> AppHandle::navigate(std::string_view label, const std::string& url) const {
  if (!core_) return runtime::error("the shell is not running");
  return on_gui<runtime::Result<void>>(
      *core_,
      [core = core_, label = std::string(label), url]() -> runtime::Result<void> {
        auto found = core->windows.find(label);
        if (found == core->windows.end()) return runtime::error("no window labelled " + label);
        // Only absolute addresses pass: "page.html" has no scheme, counts as relative and is
        // refused. The window is looked up first, so an unknown label is reported even when the
        // address is bad too.
        QUrl address(QString::fromStdString(url), QUrl::StrictMode);
        if (url.empty() || !address.isValid() || address.isRelative())
          return runtime::error("invalid address: " + url);
        found->second->navigate(address);
        return {};
      },
      runtime::error("the shell is not running"));
}

// Without a core the executor is empty, so callers must check it before submitting work.
boost::asio::any_io_executor AppHandle::executor() const {
  return core_ ? core_->executor : boost::asio::any_io_executor{};
}

std::vector<std::string> AppHandle::services() const {
  return core_ ? core_->services : std::vector<std::string>{};
}

std::shared_ptr<AutostartService> AppHandle::autostart() const {
  return core_ ? core_->autostart : nullptr;
}

void AppHandle::exit(int code) const {
  if (!core_) return;
  core_->gui->post([code] { QCoreApplication::exit(code); });
}

// The pointer is untyped, so the caller must cast it to the same type it passed as the key. A
// missing core and an unregistered type both throw.
std::shared_ptr<void> AppHandle::state_of(std::type_index type) const {
  if (core_) {
    auto found = core_->states.find(type);
    if (found != core_->states.end()) return found->second;
  }
  throw ShellError(std::string("no shared state of type ") + type.name() + " was registered with the shell");
}

}  // namespace kelvora::shell
