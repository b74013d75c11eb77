#pragma once
// Checks a minisign signature: Ed25519 over the file ("Ed", legacy) or over its BLAKE2b-512
// digest ("ED", prehashed), and the global signature over the signature and its trusted
// comment, against a minisign public key.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <runtime/result.h>

namespace kelvora::shell {

// `pubkey_base64`: standard Base64 of a public-key file (a comment line, then the key line).
// `signature_base64`: standard Base64 of a signature file (untrusted comment, signature,
// trusted comment, global signature). On success gives the trusted comment.
runtime::Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                                             std::string_view pubkey_base64);

// Standard Base64 (with padding, whitespace around it ignored); false for anything else.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace kelvora::shell
