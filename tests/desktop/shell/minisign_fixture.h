#pragma once
// A throw-away minisign key pair made with the minisign program, and signatures made with it,
// in the Base64 forms the updater takes.

#include <string>

namespace kelvora::shell::testing {

class MinisignKey {
 public:
  MinisignKey();  // throws std::runtime_error when minisign fails
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // Base64 of the public-key file (152 characters).
  const std::string& pubkey() const { return pubkey_; }
  // Base64 of the signature file of `data`: prehashed ("ED"), or legacy ("Ed").
  std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "kelvora test") const;

 private:
  std::string dir_;
  std::string pubkey_;
};

std::string base64(const std::string& data);

}  // namespace kelvora::shell::testing
