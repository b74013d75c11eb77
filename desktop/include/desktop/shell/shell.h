#pragma once
// The desktop shell: one web-view window per configured window, the page bridge and the asset
// scheme. Build it on the process's main thread, which then runs its event loop.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/shell/app_context.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/autostart.h"
#include "desktop/shell/invocation.h"
#include "desktop/shell/updater.h"

namespace kelvora::shell {

class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Shell {
 public:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop: once it is ready the windows open and the setup hook runs once.
  // Returns when the last window is closed (0) or AppHandle::exit was called (its code).
  int run();
  AppHandle handle() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder();
  ~Builder();

  // Registers a named shell service: "updater", "process" or "autostart".
  Builder& service(std::string name);
  // The implementation behind the "autostart" service.
  Builder& autostart(std::shared_ptr<AutostartService> implementation);
  // The program that relaunch starts again and an update replaces, and its arguments after the
  // program name; by default the running program (/proc/self/exe) without arguments.
  Builder& process(std::filesystem::path executable, std::vector<std::string> args);
  // Registers one value of shared state, looked up by its type with AppHandle::state<T>().
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_by_type(typeid(T), std::move(value));
  }
  // Runs once on the event-loop thread when the loop is ready and the windows exist.
  Builder& setup(std::function<void(AppHandle)> hook);
  // Receives every invocation of the page, on the event-loop thread.
  Builder& invoke_handler(CommandHandler handler);
  Builder& executor(boost::asio::any_io_executor executor);

  // Creates the application and its windows from the context. Throws ShellError with a
  // description when they cannot be created (no display, no web engine, a second shell in the
  // process, a context without its page). The builder is left empty.
  std::unique_ptr<Shell> build(AppContext context);

  struct Parts {
    std::vector<std::string> services;
    std::shared_ptr<AutostartService> autostart;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::function<void(AppHandle)> setup;
    CommandHandler handler;
    boost::asio::any_io_executor executor;
    std::filesystem::path executable = current_executable();
    std::vector<std::string> args;
  };

 private:
  Builder& manage_by_type(std::type_index type, std::shared_ptr<void> value);
  Parts parts_;
};

// Prepares the process environment for the web engine: when running as root and
// QTWEBENGINE_DISABLE_SANDBOX is unset, sets it to 1 and says so on standard error once.
// build() calls it; main may call it earlier, while it alone writes the environment.
void prepare_process_environment();

}  // namespace kelvora::shell
