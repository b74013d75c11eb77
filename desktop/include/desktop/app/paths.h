// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvora {

// The program's folder "Kelvora" under the user's local application-data folder:
// LOCALAPPDATA when set; else XDG_DATA_HOME when it is an absolute path; else
// ~/.local/share. None when none of these can be found.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace kelvora
