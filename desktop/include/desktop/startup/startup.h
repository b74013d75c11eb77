// The start-up sequence of the program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <desktop/shell/shell.h>

namespace kelvora {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// What a program built on this start-up may change before the shell runs; the program itself
// changes nothing. A whole-program test gives the updater an endpoint and key of its own and has
// an update replace, and the relaunch start, a file of its own instead of the running binary.
struct StartupOverrides {
  std::function<void(shell::AppContext&)> context;  // runs on the built application context
  std::optional<std::filesystem::path> executable;  // the program an update replaces and a relaunch starts
};

// Runs the whole program: flags, log, boot lines, shell, configuration thread, event loop.
// Returns the process's exit status.
int run_main(int argc, char** argv, const StartupOverrides& overrides = {});

// Runs once when the event loop is ready and the window exists; starts the background tasks.
void setup_hook(shell::AppHandle app);

// Reports a start-up failure as a failure of the main thread and ends the process with 101.
[[noreturn]] void fail_startup(const std::string& text);

}  // namespace kelvora
