#pragma once
// The update service: asks the one endpoint for the release manifest, downloads a newer
// release for this platform, checks its minisign signature and replaces the installed
// executable with it atomically; and the process service's relaunch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/shell/app_context.h"

namespace kelvora::shell {

// The platform key of this build in the manifest's "platforms": "linux-x86_64", ...
std::string update_platform();

struct UpdaterSettings {
  UpdaterConfig config;
  SemVer current_version;
  std::string platform = update_platform();
  std::filesystem::path executable;  // the installed program that an update replaces
  std::chrono::milliseconds timeout{30000};     // each connection, request and read
  std::uint64_t max_manifest_bytes = 1u << 20;  // 1 MiB
  std::uint64_t max_release_bytes = 1ull << 30; // 1 GiB
};

struct ReleaseInfo {
  std::string current_version;
  std::string version;
  std::string date;  // "pub_date"
  std::string body;  // "notes"
  nlohmann::json raw_json;
  std::string url;
  std::string signature;
};

// Reads the manifest: nullopt when its version is not newer than the running one; an error
// for an unreadable manifest or, for a newer release, a missing platform entry.
runtime::Result<std::optional<ReleaseInfo>> read_manifest(const std::string& body, const UpdaterSettings& settings);

// GET of the endpoint; HTTP 204 means no update.
runtime::Task<runtime::Result<std::optional<ReleaseInfo>>> check_for_update(UpdaterSettings settings);

struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind;
  std::optional<std::uint64_t> length;  // started: the content length when known; progress: the chunk's length
};

// Downloads the release, reporting progress; fails for a status other than 200, a body
// shorter than its Content-Length, or one above the size limit.
runtime::Task<runtime::Result<std::vector<std::uint8_t>>> download_release(
    UpdaterSettings settings, ReleaseInfo release, std::function<void(const DownloadEvent&)> on_event);

// Checks the signature against the configured key, then replaces the executable: written
// beside it, flushed to disk, renamed over it. Nothing is changed when either step fails.
runtime::Result<void> install_release(const UpdaterSettings& settings, const ReleaseInfo& release,
                                      std::span<const std::uint8_t> data);

// Writes `data` beside `target` with its permissions, flushes it and renames it over `target`.
runtime::Result<void> replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> data);

// Starts `executable` anew with `args` (argv[1..]) and the current environment; the caller
// then ends this process.
runtime::Result<void> spawn_program(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The path of the running program (/proc/self/exe), read before any update replaces it.
std::filesystem::path current_executable();

}  // namespace kelvora::shell
