#pragma once
// A small HTTP server on 127.0.0.1 for a browser peer: it serves one page, the mailbox script
// and a set of named mailboxes. The page takes from and puts into mailboxes by polling
// (GET /take/<name> answers 204 while empty; POST /put/<name> appends); the test does the same
// from its side.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace rtc::testing {

// The page's side of the mailboxes, served as /mailbox.js: sleep(ms), put(box, body) and
// take(box), which polls until the box holds a message and resolves with it.
inline constexpr const char* kMailboxScript = R"js(
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
const put = (box, body) => fetch('/put/' + box, {method: 'POST', body});
const take = async (box) => {
  for (;;) {
    const r = await fetch('/take/' + box);
    if (r.status === 200) return await r.text();
    await sleep(50);
  }
};
)js";

class MailboxServer {
 public:
  explicit MailboxServer(std::string page) : page_(std::move(page)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MailboxServer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void put(const std::string& box, std::string text) {
    std::lock_guard lock(mutex_);
    boxes_[box].push_back(std::move(text));
    changed_.notify_all();
  }

  std::optional<std::string> take(const std::string& box, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !boxes_[box].empty(); })) return std::nullopt;
    std::string text = std::move(boxes_[box].front());
    boxes_[box].pop_front();
    return text;
  }

  // Takes from `box` until a message starts with `prefix`; the messages passed over are kept in `seen`.
  std::optional<std::string> wait_for(const std::string& box, const std::string& prefix, std::chrono::milliseconds limit,
                                      std::vector<std::string>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = take(box, left);
      if (!message) return std::nullopt;
      if (seen) seen->push_back(*message);
      if (message->rfind(prefix, 0) == 0) return message;
    }
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
        http::response<http::string_body> response(http::status::ok, request.version());
        response.set(http::field::cache_control, "no-store");
        std::string target(request.target());
        if (target == "/") {
          response.set(http::field::content_type, "text/html");
          response.body() = page_;
        } else if (target == "/mailbox.js") {
          response.set(http::field::content_type, "text/javascript");
          response.body() = kMailboxScript;
        } else if (target.rfind("/take/", 0) == 0) {
          std::lock_guard lock(mutex_);
          auto& box = boxes_[target.substr(6)];
          if (box.empty()) {
            response.result(http::status::no_content);
          } else {
            response.body() = std::move(box.front());
            box.pop_front();
          }
        } else if (target.rfind("/put/", 0) == 0 && request.method() == http::verb::post) {
          put(target.substr(5), std::move(request.body()));
        } else {
          response.result(http::status::not_found);
        }
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        co_await http::async_write(socket, response, boost::asio::use_awaitable);
        if (!request.keep_alive()) break;
      }
    } catch (...) {
      // The browser went away.
    }
  }

  std::string page_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<std::string>> boxes_;
};

}  // namespace rtc::testing
