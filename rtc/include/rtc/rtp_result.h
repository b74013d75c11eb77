#pragma once
// The result of an operation of the RTP half of the stack: a value, or an error with a text for the caller.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rtc {

struct RtpError {
  std::string message;
};

template <class T>
class [[nodiscard]] RtpResult {
 public:
  RtpResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  RtpResult(RtpError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const RtpError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, RtpError> state_;
};

template <>
class [[nodiscard]] RtpResult<void> {
 public:
  RtpResult() = default;
  RtpResult(RtpError error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const RtpError& error() const { return *error_; }

 private:
  std::optional<RtpError> error_;
};

}  // namespace rtc
