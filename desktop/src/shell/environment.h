#pragma once
// Checks, before Qt starts, that the web view can be created here.

#include <optional>
#include <string>

namespace kelvora::shell {

// Why no window can be opened (no X display to connect to), or nullopt.
std::optional<std::string> display_problem();
// Why the web engine cannot start (its helper process is missing), or nullopt.
std::optional<std::string> web_engine_problem();

}  // namespace kelvora::shell
