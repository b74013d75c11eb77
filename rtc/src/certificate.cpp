/*
 * Makes the self-signed certificate a connection presents in DTLS, and turns certificate digests
 * into and out of SDP fingerprint text. Parsing and digest lookup both lower-case the algorithm
 * name, so the case the peer used does not matter. Certificate::fingerprint() gives the digest to
 * announce; certificate_digest() computes the one to compare with a parsed Fingerprint.
 */
#include "certificate.h"
#include "internal/ascii.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace rtc::internal {

namespace {

const EVP_MD* digest_of(std::string_view algorithm) {
  const std::string name = ascii_lowercase(algorithm);
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Fingerprint Fingerprint::parse(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) throw std::invalid_argument("fingerprint without a hash algorithm");
  Fingerprint result;
  result.algorithm = ascii_lowercase(text.substr(0, space));
  std::string_view hex = text.substr(space + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
  // "AB:CD" gives 0xAB at i = 0, skips the colon at i = 2 and gives 0xCD at i = 3; a lone digit,
  // or "ABCD" without a colon, throws.
  for (size_t i = 0; i < hex.size();) {
    if (i + 2 > hex.size()) throw std::invalid_argument("malformed fingerprint");
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("malformed fingerprint");
    result.value.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
    if (i < hex.size()) {
      if (hex[i] != ':') throw std::invalid_argument("malformed fingerprint");
      ++i;
    }
  }
  if (result.value.empty()) throw std::invalid_argument("empty fingerprint");
  return result;
}

std::string Fingerprint::to_sdp() const {
  std::string text = algorithm + " ";
  // Room for a colon, two digits and the terminating null.
  char byte[4];
  for (size_t i = 0; i < value.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%s%02X", i ? ":" : "", value[i]);
    text += byte;
  }
  return text;
}

// An empty result can also mean that hashing failed, so a caller must not take it for a digest.
std::vector<uint8_t> certificate_digest(X509* certificate, std::string_view algorithm) {
  const EVP_MD* md = digest_of(algorithm);
  if (!md) return {};
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (X509_digest(certificate, md, buffer, &length) != 1) return {};
  return {buffer, buffer + length};
}

std::shared_ptr<Certificate> Certificate::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot generate the DTLS key");
  X509* x509 = X509_new();
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit, leaving a 63-bit serial.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), serial >> 1);
  // Valid from a day ago, so a peer whose clock runs up to 24 hours slow still accepts the start
  // date.
  X509_gmtime_adj(X509_getm_notBefore(x509), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x509), 30L * 24 * 3600);
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(x509, 2);
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelvora"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  // Signed last, because the signature covers the fields set above.
  if (X509_sign(x509, key, EVP_sha256()) == 0) {
    X509_free(x509);
    EVP_PKEY_free(key);
    throw std::runtime_error("cannot sign the DTLS certificate");
  }
  // The Certificate now owns both pointers and frees them in its destructor; X509_set_pubkey only
  // added a reference to the key.
  return std::shared_ptr<Certificate>(new Certificate(x509, key));
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Fingerprint Certificate::fingerprint() const { return {"sha-256", certificate_digest(x509_, "sha-256")}; }

}  // namespace rtc::internal
