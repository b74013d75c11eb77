// A small client of the web engine's remote debugging protocol, enough for a test to act as the
// page: it finds the page on the debugging port (127.0.0.1 only) and evaluates script in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvora::e2e {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// The bytes of a standard base64 text; none when it is not base64.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text);

class DevToolsPage {
 public:
  // The first page target listed on the debugging port, connected; none while the port does
  // not answer or lists no page within `limit` (`why` then says what was seen last).
  static std::unique_ptr<DevToolsPage> open(std::uint16_t port, std::chrono::seconds limit, std::string& why);
  ~DevToolsPage();
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;

  struct Value {
    bool ok = false;
    nlohmann::json value;  // the expression's value (a promise's result), when ok
    std::string error;     // the exception or transport failure, when not
  };
  // Evaluates `expression` in the page, waiting for a promise it gives, within `limit`.
  Value evaluate(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(30));

  // Calls a method of the debugging protocol; its whole result object, when ok.
  Value call(const std::string& method, const nlohmann::json& params,
             std::chrono::seconds limit = std::chrono::seconds(30));

  // A PNG of what the page shows now; none on failure (`why` says).
  std::optional<std::vector<std::uint8_t>> screenshot(std::string& why);
  // Writes that PNG to `file` and says where, for a person to look at after the run; false on
  // failure (`why` says).
  bool keep_screenshot(const std::filesystem::path& file, std::string_view what, std::string& why);

  struct Connection;

 private:
  explicit DevToolsPage(std::unique_ptr<Connection> c);
  std::unique_ptr<Connection> c_;
  int next_id_ = 1;
};

}  // namespace kelvora::e2e
