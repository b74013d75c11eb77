// The messages exchanged with the rendezvous server, and their JSON form.
//
// Every WebSocket text message carries one `Msg`: a JSON object whose member "type" names
// the kind. Writing is compact JSON with "type" first and the fields in declaration order;
// reading is strict about JSON kinds, duplicates and missing fields, and ignores members it
// does not know.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <runtime/result.h>

namespace rc_net {

// One STUN or TURN server handed out in "config".
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServer&) const = default;
};

namespace msg {

struct Hello {  // "hello"
  std::string role;
  std::string code;
  bool operator==(const Hello&) const = default;
};
struct Config {  // "config"
  std::vector<IceServer> ice_servers;
  bool operator==(const Config&) const = default;
};
struct PeerJoined {  // "peer-joined"
  bool operator==(const PeerJoined&) const = default;
};
struct Offer {  // "offer"
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
struct Answer {  // "answer"
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
struct Error {  // "error"
  std::string reason;
  bool operator==(const Error&) const = default;
};
struct Register {  // "register"
  std::string session;
  std::string device;
  bool operator==(const Register&) const = default;
};
struct Registered {  // "registered"
  std::string device_id;
  bool operator==(const Registered&) const = default;
};
struct Connect {  // "connect"; an absent ticket is left out when written
  std::string session;
  std::string device;
  std::string target;
  std::string totp;
  std::optional<std::string> ticket;
  bool operator==(const Connect&) const = default;
};
struct IncomingConnect {  // "incoming-connect"
  std::string request_id;
  std::string from;
  bool operator==(const IncomingConnect&) const = default;
};
struct Consent {  // "consent"
  std::string request_id;
  bool allow = false;
  bool operator==(const Consent&) const = default;
};
struct ConnectResult {  // "connect-result"; an absent ticket is written as null
  bool ok = false;
  std::string reason;
  std::optional<std::string> ticket;
  bool operator==(const ConnectResult&) const = default;
};

}  // namespace msg

// The alternatives stand in the order of their tags in error texts.
using Msg = std::variant<msg::Hello, msg::Config, msg::PeerJoined, msg::Offer, msg::Answer,
                         msg::Error, msg::Register, msg::Registered, msg::Connect,
                         msg::IncomingConnect, msg::Consent, msg::ConnectResult>;

// The host's offer and ICE servers of a device connect, as handed to the page.
struct DeviceOffer {
  std::vector<IceServer> ice_servers;
  std::string offer;
};

// The "type" tag of a message, e.g. "peer-joined".
std::string_view msg_type(const Msg& m);

// Compact JSON text of one message. Fails only when a text field is not valid UTF-8.
runtime::Result<std::string> serialize_msg(const Msg& m);

// Reads the complete text of one WebSocket text message as one message, or gives the
// reader's error text. Never returns a partial record.
runtime::Result<Msg> deserialize_msg(std::string_view text);

// Compact JSON of one ICE server: "urls" always an array; absent username and credential
// left out.
runtime::Result<std::string> serialize_ice_server(const IceServer& s);

// Compact JSON {"ice_servers":[...],"offer":"..."}.
runtime::Result<std::string> serialize_device_offer(const DeviceOffer& d);

}  // namespace rc_net
