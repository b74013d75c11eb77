#include "desktop/account/device_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include <runtime/text.h>
#include <runtime/thread.h>

#include "desktop/app/paths.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_token_file() {
  const auto path = device_token_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = bytes.str();
  if (!runtime::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = runtime::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The body of the reader thread: reads the entry and hands over one optional text.
void read_keyring_token(const DeviceTokenStores& stores, std::promise<std::optional<std::string>> reply) {
  std::optional<std::string> token;
  if (auto entry = stores.open_entry ? stores.open_entry() : nullptr) token = entry->read();
  reply.set_value(std::move(token));  // a load that gave up has dropped its end: nothing happens
}

}  // namespace

std::optional<fs::path> device_token_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "device.token";
}

runtime::Result<void> write_device_token_file(const std::string& token) {
  const auto path = device_token_path();
  if (!path) return runtime::error("no config dir");
  return write_private_file(*path, token);
}

std::optional<std::string> load_device_token(const DeviceTokenStores& stores) {
  std::promise<std::optional<std::string>> reply;
  auto answer = reply.get_future();
  bool started = true;
  try {
    // The reader gets its own copy of the stores: it may outlive this call.
    runtime::spawn_thread("keyring-read", [stores, reply = std::move(reply)]() mutable {
      read_keyring_token(stores, std::move(reply));
    });  // the handle is dropped: the thread is detached
  } catch (const std::system_error&) {
    started = false;  // no reader: the file alone serves
  }
  if (started && answer.wait_for(stores.keyring_wait) == std::future_status::ready) {
    std::optional<std::string> token;
    try {
      token = answer.get();
    } catch (const std::future_error&) {
      // the reader ended without an answer
    }
    if (token) {
      (void)write_device_token_file(*token);
      if (token->empty()) return std::nullopt;
      return token;
    }
  }
  return read_token_file();
}

bool save_device_token(const std::string& token, const DeviceTokenStores& stores) {
  bool stored = false;
  if (auto entry = stores.open_entry ? stores.open_entry() : nullptr) stored = entry->write(token);
  const bool filed = static_cast<bool>(write_device_token_file(token));
  return stored || filed;
}

void clear_device_token(const DeviceTokenStores& stores) {
  if (auto entry = stores.open_entry ? stores.open_entry() : nullptr) entry->erase();
  if (const auto path = device_token_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

}  // namespace kelvora
