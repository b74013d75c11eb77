// The account server's client: its base address, the one request routine and the reply records.
//
// Every request is a POST of a compact JSON object of texts under "/auth/" to the base address
// derived from the signalling address; the credential travels as a member of the body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <runtime/result.h>
#include <runtime/task.h>

#include "desktop/account/http_client.h"

namespace kelvora {

struct LoginResp {
  std::string sub;
  std::string email;
  bool enrolled = false;
};

struct EnrollResp {
  std::string otpauth_url;
  std::string secret_base32;
};

struct SessionResp {
  std::string session;
  std::string email;
  std::uint64_t expires_in = 0;
  std::optional<std::string> device_id;
};

struct DeviceEnrollResp {
  std::string id;
  std::string device_token;
};

struct DeviceInfo {
  std::string device_id;
  std::string name;
  bool paired = false;
};

struct DevicesResp {
  std::vector<DeviceInfo> devices;
};

struct TrustedDevice {
  std::string id;
  std::string name;
};

struct ListResp {
  std::vector<TrustedDevice> devices;
};

// The reply of "/auth/trusted-revoke": any one JSON value, not looked at.
struct AnyJson {
  nlohmann::json value;
};

// A request body: member names and texts, written in ascending byte order of the names.
using RequestBody = std::map<std::string, std::string>;

// The body as sent: compact, members in name order, only the escapes JSON requires.
std::string request_body_json(const RequestBody& body);

// The signalling address with "wss://" made "https://" (else "ws://" made "http://"), and one
// trailing "/ws" removed. Worked out anew on every call.
std::string api_base_url();
std::string api_base_url_from(const std::string& signal_url);

// Reads a 2xx reply's body as the record T; none when it is not a readable record.
template <class T>
std::optional<T> read_reply(std::string_view body);

// Sends `body` to the base address followed directly by `path`. The error texts:
// "cannot reach the sign-in server: {}" when no reply arrived; for a status outside 200 to 299
// the reply's "error" string, else "HTTP {}" with the status and its reason phrase; for a 2xx
// reply that is not a readable T, "bad server response: {}". When `status` is given it receives
// the HTTP status of the reply, or 0 when none arrived.
runtime::Task<runtime::Result<std::string>> api_post_body(std::string path, RequestBody body, HttpLimits limits = {},
                                                         unsigned* status = nullptr);

template <class T>
runtime::Task<runtime::Result<T>> api_post(std::string path, RequestBody body, HttpLimits limits = {},
                                           unsigned* status = nullptr) {
  auto text = co_await api_post_body(std::move(path), std::move(body), limits, status);
  if (!text) co_return std::move(text).take_error();
  auto record = read_reply<T>(*text);
  if (!record) co_return runtime::error("bad server response: error decoding response body");
  co_return std::move(*record);
}

// The two replies that reach the page, as compact JSON.
std::string device_list_json(const std::vector<DeviceInfo>& devices);
std::string enroll_resp_json(const EnrollResp& enroll);

extern template std::optional<LoginResp> read_reply<LoginResp>(std::string_view);
extern template std::optional<EnrollResp> read_reply<EnrollResp>(std::string_view);
extern template std::optional<SessionResp> read_reply<SessionResp>(std::string_view);
extern template std::optional<DeviceEnrollResp> read_reply<DeviceEnrollResp>(std::string_view);
extern template std::optional<DevicesResp> read_reply<DevicesResp>(std::string_view);
extern template std::optional<ListResp> read_reply<ListResp>(std::string_view);
extern template std::optional<AnyJson> read_reply<AnyJson>(std::string_view);

}  // namespace kelvora
