// Writing messages, ICE servers and device offers as compact JSON.
#include <type_traits>

#include "rc-net/signal/msg.h"
#include "signal/json_writer.h"
#include "signal/msg_tags.h"

namespace rc_net {
namespace {

using detail::JsonWriter;

// `urls` is written even when empty, since `read_ice_server` refuses an object without it. An
// absent `username` or `credential` is left out, which reads back as absent.
void write_ice_server(JsonWriter& w, const IceServer& s) {
  w.begin_object();
  w.key("urls");
  w.begin_array();
  for (const auto& url : s.urls) w.string(url);
  w.end_array();
  if (s.username) {
    w.key("username");
    w.string(*s.username);
  }
  if (s.credential) {
    w.key("credential");
    w.string(*s.credential);
  }
  w.end_object();
}

void write_ice_servers(JsonWriter& w, const std::vector<IceServer>& servers) {
  w.begin_array();
  for (const auto& s : servers) write_ice_server(w, s);
  w.end_array();
}

// Pass a std::string here: a bare character pointer would convert to bool and pick the overload
// below.
void field(JsonWriter& w, std::string_view name, const std::string& value) {
  w.key(name);
  w.string(value);
}

void field(JsonWriter& w, std::string_view name, bool value) {
  w.key(name);
  w.boolean(value);
}

// One overload for each Msg alternative; the visit in `serialize_msg` does not compile if one is
// missing. The names must match those in `kind_specs`, or our own reader would report a missing
// field.
void write_fields(JsonWriter& w, const msg::Hello& m) {
  field(w, "role", m.role);
  field(w, "code", m.code);
}
void write_fields(JsonWriter& w, const msg::Config& m) {
  w.key("ice_servers");
  write_ice_servers(w, m.ice_servers);
}
void write_fields(JsonWriter&, const msg::PeerJoined&) {}
void write_fields(JsonWriter& w, const msg::Offer& m) { field(w, "sdp", m.sdp); }
void write_fields(JsonWriter& w, const msg::Answer& m) { field(w, "sdp", m.sdp); }
void write_fields(JsonWriter& w, const msg::Error& m) { field(w, "reason", m.reason); }
void write_fields(JsonWriter& w, const msg::Register& m) {
  field(w, "session", m.session);
  field(w, "device", m.device);
}
void write_fields(JsonWriter& w, const msg::Registered& m) { field(w, "device_id", m.device_id); }
void write_fields(JsonWriter& w, const msg::Connect& m) {
  field(w, "session", m.session);
  field(w, "device", m.device);
  field(w, "target", m.target);
  field(w, "totp", m.totp);
  if (m.ticket) field(w, "ticket", *m.ticket);  // left out when absent
}
void write_fields(JsonWriter& w, const msg::IncomingConnect& m) {
  field(w, "request_id", m.request_id);
  field(w, "from", m.from);
}
void write_fields(JsonWriter& w, const msg::Consent& m) {
  field(w, "request_id", m.request_id);
  field(w, "allow", m.allow);
}
void write_fields(JsonWriter& w, const msg::ConnectResult& m) {
  field(w, "ok", m.ok);
  field(w, "reason", m.reason);
  w.key("ticket");  // null when absent
  if (m.ticket) w.string(*m.ticket);
  else w.null();
}

// Checks the writer once at the end instead of after each string. `take` moves the buffer out, so
// the writer is finished after this.
runtime::Result<std::string> finished(JsonWriter& w) {
  if (w.failed()) return runtime::error("message text is not valid UTF-8");
  return w.take();
}

}  // namespace

// Relies on kMsgTags having the order of the Msg alternatives.
std::string_view msg_type(const Msg& m) { return detail::kMsgTags[m.index()]; }

// The tag goes first and the fields join the same object rather than a nested one: an Offer with
// sdp "x" becomes {"type":"offer","sdp":"x"}, and PeerJoined is just {"type":"peer-joined"}.
runtime::Result<std::string> serialize_msg(const Msg& m) {
  JsonWriter w;
  w.begin_object();
  w.key("type");
  w.string(msg_type(m));
  std::visit([&](const auto& alt) { write_fields(w, alt); }, m);
  w.end_object();
  return finished(w);
}

runtime::Result<std::string> serialize_ice_server(const IceServer& s) {
  JsonWriter w;
  write_ice_server(w, s);
  return finished(w);
}

// Has no `type` member, so it is not a signalling message and `deserialize_msg` would refuse it.
runtime::Result<std::string> serialize_device_offer(const DeviceOffer& d) {
  JsonWriter w;
  w.begin_object();
  w.key("ice_servers");
  write_ice_servers(w, d.ice_servers);
  field(w, "offer", d.offer);
  w.end_object();
  return finished(w);
}

}  // namespace rc_net
