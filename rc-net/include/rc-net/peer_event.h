// What the transport hands the session's consumer: control messages, reassembled binary messages and
// video frames, on one bounded channel per session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <runtime/channel.h>

#include "rc-net/input_msg.h"

namespace rc_net {

namespace peer_event {

// One control message read from a text message of the data channel.
struct Input {
  InputMsg msg;
  bool operator==(const Input&) const = default;
};
// One binary message of the data channel, rebuilt from its chunks (shown by the viewer as a JPEG).
struct Picture {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Picture&) const = default;
};
// One encoded VP8 frame of the remote video track.
struct Sample {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Sample&) const = default;
};
// The host's hello on the viewer's side: whether the host plays the viewer's input.
struct HostHello {
  bool control = true;
  bool operator==(const HostHello&) const = default;
};

}  // namespace peer_event

using PeerEvent = std::variant<peer_event::Input, peer_event::Picture, peer_event::Sample, peer_event::HostHello>;

// The host's hello {"t":"hi",...}: whether it plays input (only "ctl":false says it does not);
// none for any other text.
std::optional<peer_event::HostHello> read_host_hello(std::string_view text);

// A full channel makes the producer wait: nothing is dropped for lack of room.
inline constexpr std::size_t peer_events_capacity = 256;

using PeerEventSender = runtime::Sender<PeerEvent>;
using PeerEventReceiver = runtime::Receiver<PeerEvent>;

}  // namespace rc_net
