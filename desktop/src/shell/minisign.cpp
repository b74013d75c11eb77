/*
 * Checks a file against a minisign signature and public key, each given as the Base64 of a whole
 * minisign text file. verify_minisign decodes that outer layer, splits the text into lines and
 * decodes the Base64 lines within. It then compares the key identifiers and verifies two
 * signatures with one public key: the first covers the file, the second covers the first signature
 * and the trusted comment. The result is that comment, or an error naming the step that failed.
 */
#include "desktop/shell/minisign.h"

#include <sodium.h>

#include <cctype>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kelvora::shell {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but an
// empty line in between is kept, so line positions stay true.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string key_id_text(const unsigned char* id) {
  // minisign shows the identifier as the hexadecimal of the little-endian number.
  std::string out;
  // Runs from the last byte to the first: an identifier stored as 01 followed by seven zero bytes
  // prints as 0000000000000001.
  for (int i = static_cast<int>(kKeyIdBytes) - 1; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

bool base64_decode(std::string_view text, std::string& out) {
  text = trimmed(text);
  // Room for the largest result with some to spare: 8 characters decode to at most 6 bytes and get
  // 9. The resize below cuts it to the real length.
  out.assign(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // With no end pointer given, libsodium fails on characters left undecoded instead of stopping
  // quietly before them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.resize(length);
  return true;
}

runtime::Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                                             std::string_view pubkey_base64) {
  // Repeated calls do no harm: libsodium returns 1 when it is already initialised and a negative
  // number only on failure.
  if (sodium_init() < 0) return runtime::error("the signature cannot be checked: libsodium did not start");

  std::string key_file;
  if (!base64_decode(pubkey_base64, key_file)) return runtime::error("the updater's public key is not Base64");
  auto key_lines = lines(key_file);
  std::string key;
  // The decoded key is 2 bytes of algorithm, 8 of identifier and 32 of Ed25519 key, 42 in all. The
  // line count is tested first, which makes key_lines[1] valid.
  if (key_lines.size() < 2 || !base64_decode(key_lines[1], key) ||
      key.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || key.compare(0, 2, "Ed") != 0)
    return runtime::error("the updater's public key is not a minisign public key");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());

  std::string signature_file;
  if (!base64_decode(signature_base64, signature_file)) return runtime::error("the release's signature is not Base64");
  auto sig_lines = lines(signature_file);
  std::string signature, global;
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  // The second line holds 2 + 8 + 64 = 74 bytes and the fourth a bare 64-byte signature. The exact
  // sizes make the fixed offsets below valid.
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with("untrusted comment:") || !base64_decode(sig_lines[1], signature) ||
      signature.size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !sig_lines[2].starts_with(trusted_prefix) ||
      !base64_decode(sig_lines[3], global) || global.size() != crypto_sign_BYTES)
    return runtime::error("the release's signature is not a minisign signature");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(signature.data());

  // "ED" signs the 64-byte BLAKE2b digest of the file, "Ed" the file's own bytes.
  bool prehashed = signature.compare(0, 2, "ED") == 0;
  if (!prehashed && signature.compare(0, 2, "Ed") != 0)
    return runtime::error("the release's signature uses an unknown algorithm");
  // A differing identifier gets a message that names both keys. Equal identifiers prove nothing
  // yet; the signature checks below decide.
  if (std::memcmp(sig_bytes + 2, key_bytes + 2, kKeyIdBytes) != 0)
    return runtime::error(fmt::format("the release was signed with key {}, not with the updater's key {}",
                                      key_id_text(sig_bytes + 2), key_id_text(key_bytes + 2)));
  const unsigned char* public_key = key_bytes + 2 + kKeyIdBytes;

  int verified;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig_bytes + 2 + kKeyIdBytes, digest, sizeof digest, public_key);
  } else {
    verified = crypto_sign_verify_detached(sig_bytes + 2 + kKeyIdBytes, data.data(), data.size(), public_key);
  }
  if (verified != 0) return runtime::error("the release's signature does not match the downloaded file");

  std::string_view comment = sig_lines[2].substr(trusted_prefix.size());
  // The second signature covers the 64 bytes of the first followed by the comment without its
  // prefix, which ties the comment to this file's signature.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes + 2 + kKeyIdBytes), crypto_sign_BYTES);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  public_key) != 0)
    return runtime::error("the trusted comment of the release's signature was altered");
  return std::string(comment);
}

}  // namespace kelvora::shell
