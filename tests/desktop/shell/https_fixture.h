#pragma once
// A small HTTPS server on 127.0.0.1 for the updater's tests: fixed answers per path, each
// with an optional declared length that may exceed the bytes sent (a truncated download).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::shell::testing {

struct CannedResponse {
  int status = 200;
  std::string body;
  std::optional<std::size_t> declared_length;  // Content-Length; the body's size when unset
};

class HttpsServer {
 public:
  HttpsServer(const std::string& cert_file, const std::string& key_file);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  void answer(const std::string& path, CannedResponse response);
  // The request targets seen so far, in order.
  std::vector<std::string> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvora::shell::testing
