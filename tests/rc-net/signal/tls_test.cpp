// The signalling socket over TLS: the server's certificate chain and host name are checked
// against the trusted roots, which tests point at their own CA with SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <rendezvous_fixture/rendezvous_process.h>
#include <rendezvous_fixture/test_certificates.h>

#include "rc-net/signal/socket.h"
#include "signal/test_support.h"

namespace rc_net {
namespace {

using boost::asio::awaitable;
using rc_net::testing::run;
using rc_net::testing::ScopedEnv;
using rendezvous_fixture::RendezvousProcess;
using rendezvous_fixture::ServerConfig;
using rendezvous_fixture::TestCertificates;

ServerConfig tls_server(const TestCertificates& certs) {
  ServerConfig c;
  c.tls_cert = certs.cert_file();
  c.tls_key = certs.key_file();
  return c;
}

// Opens the address and, when that works, says hello and reads the answer.
std::string try_hello(const std::string& url) {
  auto seen = run([&]() -> awaitable<std::string> {
    auto s = co_await open_signal_socket(url);
    if (!s) co_return s.error();
    const Msg hello = msg::Hello{"host", "T1"};
    auto sent = co_await send_msg(*s, hello);
    if (!sent) co_return sent.error();
    auto m = co_await next_message(*s);
    co_await close_signal_socket(*s);
    co_return m ? *serialize_msg(*m) : m.error();
  }());
  return seen.value_or("did not finish");
}

TEST(SignalTls, TrustedChainForTheNamedHostConnects) {
  TestCertificates certs("localhost");
  RendezvousProcess server(tls_server(certs));
  ScopedEnv trust("SSL_CERT_FILE", certs.ca_file());
  EXPECT_EQ(try_hello(server.url("wss", "localhost")), R"({"type":"config","ice_servers":[]})");
  EXPECT_TRUE(server.wait_for_line("1 close none"));
}

TEST(SignalTls, CertificatesThatDoNotProveTheServerAreRefused) {
  TestCertificates localhost("localhost");
  TestCertificates other("other.example");
  RendezvousProcess for_localhost(tls_server(localhost));
  RendezvousProcess for_other(tls_server(other));
  struct Case {
    std::optional<std::string> trusted;  // SSL_CERT_FILE
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The CA is not among the system's roots.
      {std::nullopt, for_localhost.url("wss", "localhost"),
       "TLS error: certificate verify failed (SSL routines): unable to get local issuer certificate"},
      // Trusted chain, but issued for another name.
      {other.ca_file(), for_other.url("wss", "localhost"),
       "TLS error: certificate verify failed (SSL routines): hostname mismatch"},
      // Trusted chain for "localhost", reached by address: the address is not in it.
      {localhost.ca_file(), for_localhost.url("wss", "127.0.0.1"),
       "TLS error: certificate verify failed (SSL routines): IP address mismatch"},
      // Plain WebSocket to a TLS server: no TLS is spoken, so the upgrade cannot work.
      {localhost.ca_file(), for_localhost.url("ws", "localhost"), "IO error: "},
  };
  for (const auto& c : cases) {
    ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    std::string got = try_hello(c.url);
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.url << " gave: " << got;
  }
  EXPECT_FALSE(for_other.wait_for_line(" open ", std::chrono::milliseconds(0)));
  EXPECT_FALSE(for_localhost.wait_for_line(" open ", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace rc_net
