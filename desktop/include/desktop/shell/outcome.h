#pragma once
// Result of a shell operation that either succeeds or fails with a text that can be shown.

#include <optional>
#include <string>
#include <utility>

namespace kelvora::shell {

struct Outcome {
  std::optional<std::string> error;  // absent on success

  static Outcome success() { return {}; }
  static Outcome failure(std::string text) { return Outcome{std::move(text)}; }
  explicit operator bool() const { return !error.has_value(); }
};

}  // namespace kelvora::shell
