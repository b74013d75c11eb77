// The "type" tags of the message kinds, in the order of the `Msg` alternatives.
#pragma once

#include <array>
#include <string_view>

#include "rc-net/signal/msg.h"

namespace rc_net::detail {

inline constexpr std::array<std::string_view, std::variant_size_v<Msg>> kMsgTags = {
    "hello",  "config",   "peer-joined", "offer",   "answer",  "error",
    "register", "registered", "connect", "incoming-connect", "consent", "connect-result",
};

}  // namespace rc_net::detail
