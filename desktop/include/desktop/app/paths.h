// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <runtime/result.h>

namespace kelvora {

// The program's folder "Kelvora" under the user's local application-data folder:
// LOCALAPPDATA when set; else XDG_DATA_HOME when it is an absolute path; else
// ~/.local/share. None when none of these can be found.
std::optional<std::filesystem::path> app_data_dir();

// Creates the folder and its missing parents and makes the folder itself private to the user
// (0700): a new one is made so, and one of ours that an older version made wider is narrowed.
// Fails when the folder cannot be made or the path is not a folder.
runtime::Result<void> make_private_folder(const std::filesystem::path& folder);

// Narrows an open file of ours to the user (0600) when it is a regular file that others may
// read or write; anything else (a device, a pipe, a file of another user) is left as it is.
void make_file_private(int fd);

// Writes all of `bytes` to the open file `fd`, syncs it and closes it; the descriptor is closed
// whatever happens, and the first failure (a write, the sync, the close) is the error.
runtime::Result<void> write_sync_close(int fd, std::string_view bytes);

// Writes `bytes` as the whole of the file at `path`, readable by the user alone (0600), in a
// folder of its own made private (make_private_folder): through a temporary file beside it that
// is synced and renamed over it, so that the file always holds one whole content.
runtime::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvora
