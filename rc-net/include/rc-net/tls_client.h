// TLS client set-up shared by every connection this program opens to a server: the signalling
// socket, the account server and the update download.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace rc_net {

// A client context that checks the server's certificate against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR replace it when set) and speaks TLS 1.2 or later.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context();

// Asks OpenSSL to check the certificate for `host`: a name (also sent as SNI) or an IP literal.
// False when OpenSSL refused the name.
bool expect_tls_peer(SSL* ssl, const std::string& host);

}  // namespace rc_net
