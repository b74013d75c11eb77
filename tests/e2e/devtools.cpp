/*
 * Drives a page of the running program over its debugging port, turning asynchronous network
 * operations into blocking calls with time limits. Opening a page asks the port over HTTP for its
 * targets, takes the first page's WebSocket path and connects to it. Evaluating an expression and
 * taking a screenshot both go through one request-and-reply method, which matches replies by id on
 * that single connection. The io_context runs only inside these calls, on the caller's thread, so
 * a page handles one call at a time. Failures come back as text instead of a result.
 */
#include "devtools.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

namespace kelvora::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Runs one asynchronous operation on `ioc` within `limit`; on time-out `cancel` stops it.
template <class Start, class Cancel>
error_code run_op(asio::io_context& ioc, std::chrono::milliseconds limit, Start start, Cancel cancel) {
  std::optional<error_code> result;
  // A context that ran out of work stays stopped, and run_for would then return at once without
  // running the new operation's handler.
  ioc.restart();
  // The extra handler arguments, such as a byte count or an endpoint, are dropped; only the error
  // code matters here.
  start([&result](error_code ec, auto&&...) { result = ec; });
  ioc.run_for(limit);
  if (result) return *result;
  cancel();
  // The cancelled operation still owes its handler, which writes to the local result and may use
  // the caller's buffers. Running the context again lets it finish while those are alive. The
  // answer stays timed_out whatever the handler reports.
  ioc.restart();
  ioc.run_for(std::chrono::seconds(5));
  return asio::error::timed_out;
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// GET /json: the targets the debugging port lists.
std::optional<nlohmann::json> list_targets(std::uint16_t port, std::string& why) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  auto cancel = [&] { socket.close(); };
  if (auto ec = run_op(ioc, std::chrono::seconds(5), [&](auto h) { socket.async_connect(loopback(port), h); }, cancel)) {
    why = "connect: " + ec.message();
    return std::nullopt;
  }
  http::request<http::empty_body> request(http::verb::get, "/json", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (auto ec = run_op(ioc, std::chrono::seconds(10), [&](auto h) { http::async_write(socket, request, h); }, cancel)) {
    why = "request: " + ec.message();
    return std::nullopt;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (auto ec = run_op(ioc, std::chrono::seconds(10), [&](auto h) { http::async_read(socket, buffer, response, h); },
                       cancel)) {
    why = "response: " + ec.message();
    return std::nullopt;
  }
  // With exceptions turned off, malformed JSON gives a discarded value, so a bad reply becomes a
  // reason in why and the caller can try again.
  auto parsed = nlohmann::json::parse(response.body(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    why = "not a target list: " + response.body();
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

// The stream is built on ioc, so ioc must be declared first; that also makes the stream go first
// on destruction.
struct DevToolsPage::Connection {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

DevToolsPage::DevToolsPage(std::unique_ptr<Connection> c) : c_(std::move(c)) {}

// Closes the TCP socket directly, without a WebSocket closing handshake, so destruction does not
// wait for the peer. Taking the error code keeps close from throwing.
DevToolsPage::~DevToolsPage() {
  error_code ignored;
  c_->ws.next_layer().close(ignored);
}

// Retries the whole sequence about every 300 ms, since the program may still be starting. The
// limit is checked only between attempts, so a slow attempt can run past it. On failure why holds
// the reason of the latest attempt; after a success it may still hold that of an earlier one.
std::unique_ptr<DevToolsPage> DevToolsPage::open(std::uint16_t port, std::chrono::seconds limit, std::string& why) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<nlohmann::json> targets = list_targets(port, why);
    std::string path;
    if (targets) {
      for (const auto& t : *targets) {
        if (t.value("type", "") != "page" || !t.contains("webSocketDebuggerUrl")) continue;
        const std::string url = t["webSocketDebuggerUrl"];  // ws://127.0.0.1:PORT/devtools/page/ID
        const auto slash = url.find('/', url.find("://") + 3);
        if (slash != std::string::npos) path = url.substr(slash);
        break;
      }
      if (path.empty()) why = "no page among the targets: " + targets->dump();
    }
    if (!path.empty()) {
      auto c = std::make_unique<Connection>();
      auto cancel = [&] { c->ws.next_layer().close(); };
      error_code ec = run_op(c->ioc, std::chrono::seconds(5),
                             [&](auto h) { c->ws.next_layer().async_connect(loopback(port), h); }, cancel);
      if (!ec) {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        ec = run_op(c->ioc, std::chrono::seconds(10), [&](auto h) { c->ws.async_handshake(host, path, h); }, cancel);
      }
      if (!ec) {
        // Beast's default message limit is far smaller, and a screenshot arrives as one large
        // base64 message.
        c->ws.read_message_max(256 * 1024 * 1024);
        return std::unique_ptr<DevToolsPage>(new DevToolsPage(std::move(c)));
      }
      why = "websocket to " + path + ": " + ec.message();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return nullptr;
}

// The limit covers waiting for the reply; sending has its own 10 seconds. A time-out during a send
// or read closes the socket, so later calls on this page fail too.
DevToolsPage::Value DevToolsPage::call(const std::string& method, const nlohmann::json& params,
                                       std::chrono::seconds limit) {
  Value out;
  const int id = next_id_++;
  const nlohmann::json call = {{"id", id}, {"method", method}, {"params", params}};
  const std::string text = call.dump();
  auto cancel = [this] { c_->ws.next_layer().close(); };
  c_->ws.text(true);
  if (auto ec = run_op(c_->ioc, std::chrono::seconds(10),
                       [&](auto h) { c_->ws.async_write(asio::buffer(text), h); }, cancel)) {
    out.error = "send: " + ec.message();
    return out;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed for each message, so a stream of events cannot extend the overall limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.error = "no reply in time";
      return out;
    }
    beast::flat_buffer buffer;
    if (auto ec = run_op(c_->ioc, left, [&](auto h) { c_->ws.async_read(buffer, h); }, cancel)) {
      out.error = "read: " + ec.message();
      return out;
    }
    auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (reply.is_discarded() || reply.value("id", -1) != id) continue;  // events and other replies
    if (reply.contains("error")) {
      out.error = reply["error"].dump();
      return out;
    }
    out.ok = true;
    out.value = reply["result"];
    return out;
  }
}

DevToolsPage::Value DevToolsPage::evaluate(const std::string& expression, std::chrono::seconds limit) {
  Value out = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                   limit);
  if (!out.ok) return out;
  // The outcome is nested: the protocol reply's result holds another result with the value. A
  // script that throws still gets a successful reply, so exceptionDetails has to be turned into a
  // failure here.
  const nlohmann::json result = std::move(out.value);
  if (result.contains("exceptionDetails")) {
    const auto& details = result["exceptionDetails"];
    out.ok = false;
    out.error = details.contains("exception") ? details["exception"].value("description", details.dump())
                                              : details.dump();
    out.value = nullptr;
    return out;
  }
  // An expression giving undefined has no value field and comes back as null.
  out.value = result["result"].value("value", nlohmann::json());
  return out;
}

std::optional<std::vector<std::uint8_t>> DevToolsPage::screenshot(std::string& why) {
  Value shot = call("Page.captureScreenshot", {{"format", "png"}}, std::chrono::seconds(60));
  if (!shot.ok) {
    why = shot.error;
    return std::nullopt;
  }
  const std::string data = shot.value.value("data", std::string());
  auto png = base64_decode(data);
  if (!png || png->empty()) why = "the screenshot is not base64";
  return png;
}

bool DevToolsPage::keep_screenshot(const std::filesystem::path& file, std::string_view what, std::string& why) {
  auto png = screenshot(why);
  if (!png) return false;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // Flushing before the check brings out errors of buffered writes; a file that could not be
  // opened fails here as well.
  if (!out.flush()) {
    why = "cannot write " + file.string();
    return false;
  }
  std::cout << "[e2e] screenshot of " << what << ": " << file << "\n";
  return true;
}

std::uint16_t free_loopback_port() {
  asio::io_context ioc;
  // Binding to port 0 lets the system pick an unused port. The acceptor closes on return, which
  // frees the number for the program under test to bind.
  tcp::acceptor acceptor(ioc, loopback(0));
  return acceptor.local_endpoint().port();
}

// Strict decoding: missing padding, line breaks and foreign characters give nullopt, while empty
// text gives an empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group, and nothing else
      // may follow it: "TQ==" passes, "TQ=A" does not.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = value(c)) < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each padding character drops one byte. "TWE=" gives 19,
    // 22, 4, 0, so n is 0x4D6100 and only 0x4D and 0x61 are kept.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace kelvora::e2e
