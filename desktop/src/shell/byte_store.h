#pragma once
// Raw-byte replies waiting to be loaded by the page: each is kept under a one-time key until
// the page loads it once, or until it has waited longer than the time to live.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::shell {

class ByteStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ByteStore(std::chrono::milliseconds time_to_live = std::chrono::seconds(30));

  std::string put(std::vector<std::uint8_t> bytes, Clock::time_point now = Clock::now());
  // The bytes, removed from the store; nullopt for an unknown, taken or expired key.
  std::optional<std::vector<std::uint8_t>> take(std::string_view key, Clock::time_point now = Clock::now());
  // Drops every entry that has waited longer than the time to live.
  void sweep(Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    Clock::time_point expires;
  };
  void sweep_locked(Clock::time_point now);

  const std::chrono::milliseconds time_to_live_;
  const std::string prefix_;  // random per store, so keys of an earlier run never match
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kelvora::shell
