#pragma once
// Which of the shell's own commands a page may call. Shell commands are named
// "plugin:{namespace}|{command}" ("plugin:window|set_fullscreen"); the program's own commands
// have plain names and are not subject to grants.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::shell {

// One admitted use of one command.
struct CommandGrant {
  std::string command;               // "plugin:window|is_fullscreen"
  bool local_only = true;            // only for content served from the embedded assets
  std::vector<std::string> windows;  // glob patterns matched against the calling window's label
  std::vector<std::string> webviews;
};

// A namespace's commands as the shell's makers grouped them: every command has "allow-{name}"
// (hyphens for underscores), and "default" is the set chosen for the namespace.
struct PermissionManifest {
  std::string name;                  // "core:window", "updater", ...
  std::string command_namespace;     // "window", "updater", ...
  std::vector<std::string> commands; // every command of the namespace that the shell knows
  std::vector<std::string> default_set;
};

// The manifests of the shell's namespaces and of its three services.
const std::vector<PermissionManifest>& permission_manifests();

// Glob match with '*' (any run) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

class GrantAuthority {
 public:
  GrantAuthority() = default;
  explicit GrantAuthority(std::vector<CommandGrant> grants);
  GrantAuthority(GrantAuthority&& other) noexcept;
  GrantAuthority& operator=(GrantAuthority&& other) noexcept;

  // nullopt when a grant admits the call; otherwise the refusal's text, which names it.
  std::optional<std::string> check(std::string_view command, std::string_view window_label, bool local) const;
  // How many grants name the command.
  std::size_t grants_for(std::string_view command) const;
  // The distinct granted commands, sorted.
  std::vector<std::string> granted_commands() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CommandGrant> grants_;
};

// The grants of the page in the window "main": the default sets of "core" (its nine
// namespaces), "updater" and "process", and "core:window:allow-set-fullscreen" and
// "core:window:allow-is-fullscreen" on their own. Nothing of "autostart". Throws
// std::logic_error when a permission it names does not exist.
std::vector<CommandGrant> page_grants();

// "plugin:{namespace}|{command}" split in two; nullopt for a plain (program) command name.
std::optional<std::pair<std::string, std::string>> shell_command_parts(std::string_view name);

}  // namespace kelvora::shell
