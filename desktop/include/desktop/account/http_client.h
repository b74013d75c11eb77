// The one HTTP client of the account code: a single POST per call over a new connection.
//
// Redirects are never followed (a redirect would send a body that holds a credential to another
// address), every request has a time limit, TLS certificates and host names are checked against
// the system trust store (SSL_CERT_FILE and SSL_CERT_DIR replace it), and plain "http" is
// allowed only when every address of the host is a loopback address.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <runtime/result.h>
#include <runtime/task.h>

namespace kelvora {

struct HttpLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);  // name lookup, TCP and TLS set-up
  std::chrono::steady_clock::duration whole = std::chrono::seconds(30);    // from the start to the last body byte
  std::size_t max_body_bytes = 1 << 20;
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
  // Set when the status line and headers arrived but the body did not arrive whole; `body`
  // then holds what came.
  std::optional<std::string> body_error;
};

// Sends one POST of `body` with the given content type to `url` and reads the reply. The error
// is a one-line description: "builder error" for an address that cannot be used,
// "error sending request for url ({url})" when no reply arrived (no connection, a failed TLS
// handshake, a broken connection), with ": operation timed out" added when a time limit ended
// it, and a refusal for plain "http" to a host that is not loopback.
runtime::Task<runtime::Result<HttpReply>> http_post(std::string url, std::string content_type, std::string body,
                                                    HttpLimits limits = {});

// A status as the error texts show it: the number, a blank and the reason phrase of the HTTP
// status-code registry, or "<unknown status code>" for a code the registry does not name.
std::string status_with_reason(unsigned status);

// The description of a body that did not arrive whole.
inline constexpr const char* kBodyReadError = "request or response body error";

}  // namespace kelvora
