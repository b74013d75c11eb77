// The start-up sequence of the program.
#pragma once

#include <string>

#include <desktop/shell/shell.h>

namespace kelvora {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Runs the whole program: flags, log, boot lines, shell, configuration thread, event loop.
// Returns the process's exit status.
int run_main(int argc, char** argv);

// Runs once when the event loop is ready and the window exists; starts the background tasks.
void setup_hook(shell::AppHandle app);

// Reports a start-up failure as a failure of the main thread and ends the process with 101.
[[noreturn]] void fail_startup(const std::string& text);

}  // namespace kelvora
