#pragma once
// The DTLS certificate of one peer connection: a fresh ECDSA P-256 key and a self-signed
// certificate, and the fingerprints the SDP carries.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::internal {

struct Fingerprint {
  std::string algorithm;       // "sha-256" (lower case, as in SDP)
  std::vector<uint8_t> value;  // the digest
  // "sha-256 AB:CD:..." as in a=fingerprint; throws std::invalid_argument when malformed.
  static Fingerprint parse(std::string_view attribute_value);
  std::string to_sdp() const;
  bool operator==(const Fingerprint&) const = default;
};

// The digest of a certificate with the named algorithm (sha-1, sha-224, sha-256, sha-384,
// sha-512); an unknown algorithm gives no value.
std::vector<uint8_t> certificate_digest(X509* certificate, std::string_view algorithm);

class Certificate {
 public:
  static std::shared_ptr<Certificate> generate();
  ~Certificate();

  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }
  Fingerprint fingerprint() const;  // sha-256

 private:
  Certificate(X509* x509, EVP_PKEY* key) : x509_(x509), key_(key) {}
  X509* x509_;
  EVP_PKEY* key_;
};

}  // namespace rtc::internal
