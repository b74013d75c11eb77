/*
 * Holds byte vectors under unique keys and hands each out at most once. put and take drop expired
 * entries before doing their own work, so expiry does not depend on the periodic sweep; one mutex
 * guards the map and the counter.
 */
#include "byte_store.h"

#include <random>

namespace kelvora::shell {
namespace {

std::string random_hex(int bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device source;
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    // One byte becomes two digits: 0xa7 gives "a7", so the 8-byte prefix has 16 characters.
    auto b = source() & 0xffu;
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace

ByteStore::ByteStore(std::chrono::milliseconds time_to_live)
    : time_to_live_(time_to_live), prefix_(random_hex(8)) {}

std::string ByteStore::put(std::vector<std::uint8_t> bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  sweep_locked(now);
  std::string key = prefix_ + "-" + std::to_string(++counter_);
  entries_.emplace(key, Entry{std::move(bytes), now + time_to_live_});
  return key;
}

std::optional<std::vector<std::uint8_t>> ByteStore::take(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  sweep_locked(now);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  auto bytes = std::move(found->second.bytes);
  entries_.erase(found);
  return bytes;
}

void ByteStore::sweep(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  sweep_locked(now);
}

std::size_t ByteStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The caller must hold mutex_, which is not recursive. An entry is still valid at the exact moment
// it expires.
void ByteStore::sweep_locked(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires < now; });
}

}  // namespace kelvora::shell
