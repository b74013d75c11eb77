#pragma once
// One command invocation of the page, and the decoding of its named arguments.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/responder.h"

namespace kelvora::shell {

// Sends one JSON message to a page-side channel of the invoking page; safe on any thread.
using ChannelSender = std::function<void(const std::string& channel_id, std::string compact_json)>;

// A page-side channel passed as a command argument ("__CHANNEL__:{id}"). The page hears its
// messages until the command that carried it has replied.
class PageChannel {
 public:
  PageChannel(std::string id, ChannelSender sender) : id_(std::move(id)), sender_(std::move(sender)) {}
  const std::string& id() const { return id_; }
  void send(std::string compact_json) const {
    if (sender_) sender_(id_, std::move(compact_json));
  }

 private:
  std::string id_;
  ChannelSender sender_;
};

struct Invocation {
  std::string command;
  nlohmann::json args;         // the object of named arguments; {} when the page gave none
  bool bytes_payload = false;  // the page passed raw bytes instead of an object
  std::string window_label;    // the window whose page invoked
  Responder responder;
  AppHandle app;               // the running application
  ChannelSender channels = {};  // delivers messages to the page's channels
};

// Returns whether it handled the invocation (answered it, or started what will answer it).
// For false the shell answers "Command {name} not found".
using CommandHandler = std::function<bool(Invocation&)>;

template <class T>
concept ArgType = std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, double> ||
                  std::same_as<T, std::uint16_t> || std::same_as<T, std::int32_t> ||
                  std::same_as<T, std::uint32_t>;

// The argument `key` converted to T. When it is missing, of the wrong JSON type or out of T's
// range, or the payload is raw bytes, the invocation is answered with the argument error
// "invalid args `{key}` for command `{command}`: {cause}" and nullopt is returned.
template <ArgType T>
std::optional<T> arg(const Invocation& invocation, std::string_view key);

// The channel passed under `key`; answers the invocation with the argument error and gives
// nullopt when the argument is missing or not a channel.
std::optional<PageChannel> channel_arg(const Invocation& invocation, std::string_view key);

extern template std::optional<std::string> arg<std::string>(const Invocation&, std::string_view);
extern template std::optional<bool> arg<bool>(const Invocation&, std::string_view);
extern template std::optional<double> arg<double>(const Invocation&, std::string_view);
extern template std::optional<std::uint16_t> arg<std::uint16_t>(const Invocation&, std::string_view);
extern template std::optional<std::int32_t> arg<std::int32_t>(const Invocation&, std::string_view);
extern template std::optional<std::uint32_t> arg<std::uint32_t>(const Invocation&, std::string_view);

}  // namespace kelvora::shell
