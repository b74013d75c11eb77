// The device token: the long-lived credential of an enrolled device, kept in the credential
// store and in the file "device.token" beside the preferences. Nothing of it stays in memory:
// every load reads the stores anew. No operation reports an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <runtime/result.h>

#include "desktop/platform/secret_store.h"

namespace kelvora {

inline constexpr const char* kCredentialService = "com.tolvenar.kelvora";
inline constexpr const char* kCredentialUser = "device-token";

// Where the token lives; the defaults are the program's own.
struct DeviceTokenStores {
  // Opens the credential-store entry; null when it cannot be opened.
  std::function<std::shared_ptr<SecretEntry>()> open_entry = [] {
    return open_secret_entry(kCredentialService, kCredentialUser);
  };
  // How long a load waits for the credential store before it falls back to the file.
  std::chrono::steady_clock::duration keyring_wait = std::chrono::seconds(3);
};

// "device.token" in the program's folder; none when that folder is unknown.
std::optional<std::filesystem::path> device_token_path();

// Writes the token's bytes to the file: a new file readable only by the user (0600) in a
// folder only the user can enter (0700), put in place by renaming, so that a reader never sees
// a partly written token. Fails with "no config dir" when the path is unknown.
runtime::Result<void> write_device_token_file(const std::string& token);

// The token from the credential store when it answers within the wait (the file is then
// rewritten with it; an empty secret gives none), else the file's text trimmed of white space.
std::optional<std::string> load_device_token(const DeviceTokenStores& stores = {});

// Writes the token to the credential store and to the file; true when at least one took it.
bool save_device_token(const std::string& token, const DeviceTokenStores& stores = {});

// Deletes the credential-store entry and the file; every failure is ignored.
void clear_device_token(const DeviceTokenStores& stores = {});

}  // namespace kelvora
