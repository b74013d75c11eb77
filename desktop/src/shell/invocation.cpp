// Argument decoding. The causes follow the usual wording of a typed JSON reader:
// "invalid type: {what was found}, expected {type}" and "invalid value: {number}, expected {type}".
#include "desktop/shell/invocation.h"

#include <limits>

namespace kelvora::shell {
namespace {

using nlohmann::json;

// Scalars are shown with their JSON text, so 5 gives "integer `5`" and a string keeps its quotes
// and escapes; arrays and objects are named by kind only, which keeps the message short.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unit value";
  }
}

// A type added to the instantiations at the end needs its name here too, or its messages end in an
// empty "expected".
template <class T>
constexpr const char* expected_name() {
  if constexpr (std::same_as<T, std::string>) return "a string";
  if constexpr (std::same_as<T, bool>) return "a boolean";
  if constexpr (std::same_as<T, double>) return "f64";
  if constexpr (std::same_as<T, std::uint16_t>) return "u16";
  if constexpr (std::same_as<T, std::int32_t>) return "i32";
  if constexpr (std::same_as<T, std::uint32_t>) return "u32";
  return "";
}

std::string invalid_type(const json& value, const char* expected) {
  return "invalid type: " + unexpected(value) + ", expected " + expected;
}

// The value as T, or the reader's message.
template <class T>
struct Converted {
  Converted(T v) : value(std::move(v)) {}
  // The unused int tells this constructor from the one above when T is std::string and both would
  // take a string.
  Converted(std::string message, int) : error(std::move(message)) {}
  std::optional<T> value;
  std::string error;
};

template <class T>
Converted<T> failed(std::string message) {
  return Converted<T>(std::move(message), 0);
}

// Nothing is coerced between kinds, with one exception: a double also accepts an integer, so 3
// becomes 3.0. The reverse fails, and 3.0 for a u16 is reported as a floating point of invalid
// type.
template <class T>
Converted<T> convert(const json& value) {
  if constexpr (std::same_as<T, std::string>) {
    if (value.is_string()) return value.get<std::string>();
  } else if constexpr (std::same_as<T, bool>) {
    if (value.is_boolean()) return value.get<bool>();
  } else if constexpr (std::same_as<T, double>) {
    if (value.is_number()) return value.get<double>();
  } else {
    // Unsigned has to be tested first, because is_number_integer is true for unsigned numbers as
    // well. The range is compared in 64 bits before narrowing: 70000 for a u16 exceeds 65535 and
    // is refused instead of wrapping.
    if (value.is_number_unsigned()) {
      auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
      return failed<T>("invalid value: integer `" + value.dump() + "`, expected " + expected_name<T>());
    }
    // Signed numbers are left, such as parsed negatives: -1 fits an i32 but lies below a u16's
    // minimum of 0.
    if (value.is_number_integer()) {
      auto n = value.get<std::int64_t>();
      if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          n <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(n);
      return failed<T>("invalid value: integer `" + value.dump() + "`, expected " + expected_name<T>());
    }
  }
  return failed<T>(invalid_type(value, expected_name<T>()));
}

std::string invalid_args(std::string_view key, std::string_view command, const std::string& cause) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(cause);
  return text;
}

}  // namespace

// Returns the argument, or answers the invocation with an error and returns nothing, so a caller
// that gets nothing has only to stop. A key that is present with null is not missing; it fails in
// convert as an invalid type.
template <ArgType T>
std::optional<T> arg(const Invocation& invocation, std::string_view key) {
  const std::string& command = invocation.command;
  std::string cause;
  if (invocation.bytes_payload) {
    cause = "command " + command + " expected a value for key " + std::string(key) +
            " but the IPC call used a bytes payload";
  } else {
    const auto& args = invocation.args;
    // Arguments that are not an object, such as an array or null, are reported like an object
    // without the key.
    auto found = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || found == args.end()) {
      cause = "command " + command + " missing required key " + std::string(key);
    } else {
      auto converted = convert<T>(*found);
      if (converted.value) return std::move(converted.value);
      cause = std::move(converted.error);
    }
  }
  invocation.responder.error(invalid_args(key, command, cause));
  return std::nullopt;
}

std::optional<PageChannel> channel_arg(const Invocation& invocation, std::string_view key) {
  auto text = arg<std::string>(invocation, key);
  // arg has already sent the error here.
  if (!text) return std::nullopt;
  constexpr std::string_view prefix = "__CHANNEL__:";
  // The prefix alone is refused too, so the identifier passed on is never empty: "__CHANNEL__:7"
  // yields "7".
  if (!text->starts_with(prefix) || text->size() == prefix.size()) {
    invocation.responder.error(invalid_args(key, invocation.command, "invalid value: string " + json(*text).dump() +
                                                                        ", expected a channel"));
    return std::nullopt;
  }
  return PageChannel(text->substr(prefix.size()), invocation.channels);
}

// The template's body is visible in this source file only, so each type that other files ask for
// needs an instantiation here, or linking fails.
template std::optional<std::string> arg<std::string>(const Invocation&, std::string_view);
template std::optional<bool> arg<bool>(const Invocation&, std::string_view);
template std::optional<double> arg<double>(const Invocation&, std::string_view);
template std::optional<std::uint16_t> arg<std::uint16_t>(const Invocation&, std::string_view);
template std::optional<std::int32_t> arg<std::int32_t>(const Invocation&, std::string_view);
template std::optional<std::uint32_t> arg<std::uint32_t>(const Invocation&, std::string_view);

}  // namespace kelvora::shell
