// Launch at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/com.tolvenar.kelvora.desktop (~/.config when unset).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <runtime/result.h>

namespace kelvora::platform {

// The entry's path, or none when neither XDG_CONFIG_HOME nor HOME gives a folder.
std::optional<std::filesystem::path> autostart_entry_path();

// The Exec value that starts `program` with no arguments, quoted and escaped as desktop
// entries require (so blanks, quotes, $, ` and % in the path survive).
std::string desktop_exec_value(const std::string& program);

// Writes the entry (to a temporary file, then renamed) so that the program at
// /proc/self/exe starts at login without flags.
runtime::Result<void> autostart_enable();

// Removes the entry; an entry that is not there is fine.
runtime::Result<void> autostart_disable();

}  // namespace kelvora::platform
