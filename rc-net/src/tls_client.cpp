/*
 * Sets up certificate checking for TLS clients in two halves: the context verifies the chain, and
 * expect_tls_peer, called per connection before the handshake, ties the certificate to the host.
 */
#include "rc-net/tls_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/x509v3.h>

namespace rc_net {

std::shared_ptr<boost::asio::ssl::context> make_tls_client_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

bool expect_tls_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // An address literal is matched against the certificate's IP entries and sent without SNI, which
  // allows only DNS names.
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace rc_net
