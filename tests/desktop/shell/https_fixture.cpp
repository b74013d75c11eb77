/*
 * Runs a small TLS server on the loopback address that answers request targets with canned
 * responses and records what was asked. A background thread accepts connections and serves them
 * one after another, while the test's thread sets answers and reads the record. The mutex guards
 * those two shared containers.
 */
#include "https_fixture.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <istream>
#include <thread>

namespace kelvora::shell::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HttpsServer::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, CannedResponse> responses;
  std::vector<std::string> requests;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  // One request per connection, answered and closed; failures just drop the connection.
  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    asio::streambuf request;
    asio::read_until(stream, request, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&request);
    std::string method, target;
    in >> method >> target;
    CannedResponse response{404, "not found", std::nullopt};
    {
      // Held just for the record and the lookup. The response is copied, so a slow client does not
      // block answer() or requests().
      std::lock_guard lock(mutex);
      requests.push_back(target);
      if (auto found = responses.find(target); found != responses.end()) response = found->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nConnection: close\r\n";
    // A declared length may differ from the body's: 100 declared over 40 sent looks to the client
    // like a download cut short. A 204 has neither length nor body.
    if (response.status != 204)
      head += "Content-Length: " + std::to_string(response.declared_length.value_or(response.body.size())) + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (!ec && response.status != 204) asio::write(stream, asio::buffer(response.body), ec);
    if (!ec) stream.shutdown(ec);
  }
};

HttpsServer::HttpsServer(const std::string& cert_file, const std::string& key_file)
    : state_(std::make_shared<State>()) {
  state_->tls.use_certificate_chain_file(cert_file);
  state_->tls.use_private_key_file(key_file, asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which port() reads back.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->accept();
  // accept() has queued work before this, since run() returns at once when there is none. The
  // thread holds its own share of the state.
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

HttpsServer::~HttpsServer() {
  // Stopping comes before the join, which would otherwise wait on the pending accept. A request
  // being served is finished first.
  state_->io.stop();
  state_->thread.join();
}

int HttpsServer::port() const { return state_->acceptor.local_endpoint().port(); }

void HttpsServer::answer(const std::string& path, CannedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->responses[path] = std::move(response);
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace kelvora::shell::testing
