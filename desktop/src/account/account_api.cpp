/*
 * Posts account requests as JSON and turns the server's replies into typed records. A request body
 * becomes compact JSON, api_post_body sends it to a base address derived from the signalling URL
 * and gives back either the raw body or an error text. read_reply then parses such a body strictly
 * and picks the take overload of the wanted record. Most overloads describe their record as a
 * table of members, which take_record checks against the parsed value. The remaining functions
 * write records back out as JSON text.
 */
#include "desktop/account/account_api.h"

#include <functional>
#include <span>

#include <fmt/format.h>
#include <rc-net/signal_url.h>

#include "account/strict_json.h"

namespace kelvora {
namespace {

using json = nlohmann::json;

// One member of a reply record: its name, whether it may be missing, and how its value is taken
// (false for a value of the wrong kind).
struct Member {
  const char* name;
  bool required;
  // The callbacks built below capture the record by reference, so a table must not outlive the
  // take call that made it.
  std::function<bool(const json&)> take;
};

bool take_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool take_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// A whole number written without a minus sign, fraction or exponent.
bool take_u64(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

// Null clears the field and still succeeds, so an explicit null is accepted while a number or an
// object refuses the record.
bool take_text_or_null(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// An object whose members may come in any order (unknown names skipped), or an array of the
// values in the members' order, where only optional members may be left off the end.
bool take_record(const json& v, std::span<const Member> members) {
  if (v.is_object()) {
    std::vector<bool> seen(members.size(), false);
    for (const auto& [name, value] : v.items()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (name != members[i].name) continue;
        // A known name with a value of the wrong kind refuses the whole record, even when the
        // member is optional.
        if (!members[i].take(value)) return false;
        seen[i] = true;
      }
    }
    // Absence can only be judged after every name has been seen, since members come in any order.
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].required && !seen[i]) return false;
    return true;
  }
  if (v.is_array()) {
    // With the four members of SessionResp, an array of five is refused here, one of three passes
    // without device_id, and one of two fails because expires_in is required.
    if (v.size() > members.size()) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i < v.size()) {
        if (!members[i].take(v[i])) return false;
      } else if (members[i].required) {
        return false;
      }
    }
    return true;
  }
  return false;
}

bool take(const json& v, LoginResp& r) {
  // The table order is also the position of each value in the array form, so reordering the rows
  // changes which arrays are accepted.
  const Member m[] = {{"sub", true, [&](const json& x) { return take_text(x, r.sub); }},
                      {"email", true, [&](const json& x) { return take_text(x, r.email); }},
                      {"enrolled", true, [&](const json& x) { return take_bool(x, r.enrolled); }}};
  return take_record(v, m);
}

bool take(const json& v, EnrollResp& r) {
  const Member m[] = {{"otpauth_url", true, [&](const json& x) { return take_text(x, r.otpauth_url); }},
                      {"secret_base32", true, [&](const json& x) { return take_text(x, r.secret_base32); }}};
  return take_record(v, m);
}

bool take(const json& v, SessionResp& r) {
  const Member m[] = {{"session", true, [&](const json& x) { return take_text(x, r.session); }},
                      {"email", true, [&](const json& x) { return take_text(x, r.email); }},
                      {"expires_in", true, [&](const json& x) { return take_u64(x, r.expires_in); }},
                      {"device_id", false, [&](const json& x) { return take_text_or_null(x, r.device_id); }}};
  return take_record(v, m);
}

bool take(const json& v, DeviceEnrollResp& r) {
  const Member m[] = {{"id", true, [&](const json& x) { return take_text(x, r.id); }},
                      {"device_token", true, [&](const json& x) { return take_text(x, r.device_token); }}};
  return take_record(v, m);
}

bool take(const json& v, DeviceInfo& r) {
  // A missing paired leaves the field as it was, but unlike device_id above, an explicit null is
  // refused because take_bool wants a boolean.
  const Member m[] = {{"device_id", true, [&](const json& x) { return take_text(x, r.device_id); }},
                      {"name", true, [&](const json& x) { return take_text(x, r.name); }},
                      {"paired", false, [&](const json& x) { return take_bool(x, r.paired); }}};
  return take_record(v, m);
}

bool take(const json& v, TrustedDevice& r) {
  const Member m[] = {{"id", true, [&](const json& x) { return take_text(x, r.id); }},
                      {"name", true, [&](const json& x) { return take_text(x, r.name); }}};
  return take_record(v, m);
}

// One bad element refuses the whole list; the rows taken before it stay in the vector, so the
// caller must discard the record on false.
template <class Row>
bool take_rows(const json& v, std::vector<Row>& rows) {
  if (!v.is_array()) return false;
  rows.clear();
  for (const auto& element : v) {
    Row row;
    if (!take(element, row)) return false;
    rows.push_back(std::move(row));
  }
  return true;
}

bool take(const json& v, DevicesResp& r) {
  const Member m[] = {{"devices", true, [&](const json& x) { return take_rows(x, r.devices); }}};
  return take_record(v, m);
}

bool take(const json& v, ListResp& r) {
  const Member m[] = {{"devices", true, [&](const json& x) { return take_rows(x, r.devices); }}};
  return take_record(v, m);
}

// Accepts every parsed value, null included, so reading an AnyJson fails only when the text does
// not parse.
bool take(const json& v, AnyJson& r) {
  r.value = v;
  return true;
}

// Bytes that are not valid UTF-8 are written as the replacement character; the default handler
// would throw instead.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

template <class T>
std::optional<T> read_reply(std::string_view body) {
  // Any JSON value is a plain value, where a later member of the same name replaces the earlier.
  auto value = detail::parse_strict_json(body, {.refuse_duplicate_members = !std::is_same_v<T, AnyJson>});
  if (!value) return std::nullopt;
  // Filled locally and returned only on success, so a half-read record never reaches the caller.
  T record;
  if (!take(*value, record)) return std::nullopt;
  return record;
}

// The template body lives in this source file, so a new reply type needs its own instantiation
// here besides a take overload, or callers elsewhere fail to link.
template std::optional<LoginResp> read_reply<LoginResp>(std::string_view);
template std::optional<EnrollResp> read_reply<EnrollResp>(std::string_view);
template std::optional<SessionResp> read_reply<SessionResp>(std::string_view);
template std::optional<DeviceEnrollResp> read_reply<DeviceEnrollResp>(std::string_view);
template std::optional<DevicesResp> read_reply<DevicesResp>(std::string_view);
template std::optional<ListResp> read_reply<ListResp>(std::string_view);
template std::optional<AnyJson> read_reply<AnyJson>(std::string_view);

std::string request_body_json(const RequestBody& body) {
  // Starting from an explicit object makes an empty body come out as {} rather than null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, value] : body) j[name] = value;  // std::map keeps byte order of names
  return compact(j);
}

std::string api_base_url_from(const std::string& signal_url) {
  std::string base = signal_url;
  if (base.starts_with("wss://")) base = "https://" + base.substr(6);
  else if (base.starts_with("ws://")) base = "http://" + base.substr(5);
  if (base.ends_with("/ws")) base.resize(base.size() - 3);
  return base;
}

std::string api_base_url() { return api_base_url_from(rc_net::resolve_signal_url()); }

// The path is appended to the base as it stands, so it must bring its own leading slash. When
// status is given, it must stay valid until the task has finished, because it is written after the
// await.
runtime::Task<runtime::Result<std::string>> api_post_body(std::string path, RequestBody body, HttpLimits limits,
                                                         unsigned* status) {
  const std::string url = api_base_url() + path;
  auto reply = co_await http_post(url, "application/json", request_body_json(body), limits);
  // Set before any error return, so a caller can tell an unreachable server (0) from a refusal
  // with an HTTP status.
  if (status) *status = reply ? reply->status : 0;
  if (!reply) co_return runtime::error(fmt::format("cannot reach the sign-in server: {}", reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    // The server's own error text is preferred, but only from a body that arrived without error
    // and is an object with a string under "error"; anything else falls back to the status line.
    if (!reply->body_error) {
      auto value = detail::parse_strict_json(reply->body, {.refuse_duplicate_members = false});
      if (value && value->is_object()) {
        auto error = value->find("error");
        if (error != value->end() && error->is_string()) co_return runtime::error(error->get<std::string>());
      }
    }
    co_return runtime::error(fmt::format("HTTP {}", status_with_reason(reply->status)));
  }
  // A success status does not suffice: a body that failed to arrive is reported as an error
  // instead of being handed on.
  if (reply->body_error) co_return runtime::error(fmt::format("bad server response: {}", *reply->body_error));
  co_return std::move(reply->body);
}

std::string device_list_json(const std::vector<DeviceInfo>& devices) {
  // An explicit array makes an empty device list come out as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json row;
    row["device_id"] = d.device_id;
    row["name"] = d.name;
    row["paired"] = d.paired;
    list.push_back(std::move(row));
  }
  return compact(list);
}

// Uses the same member names as the EnrollResp table above, so the text can be read back by
// read_reply.
std::string enroll_resp_json(const EnrollResp& enroll) {
  nlohmann::ordered_json j;
  j["otpauth_url"] = enroll.otpauth_url;
  j["secret_base32"] = enroll.secret_base32;
  return compact(j);
}

}  // namespace kelvora
