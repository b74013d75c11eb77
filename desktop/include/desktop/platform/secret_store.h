// One entry of the desktop's credential store (the Secret Service, through libsecret),
// identified by a service and a user name.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kelvora {

class SecretEntry {
 public:
  virtual ~SecretEntry() = default;
  // The secret as text; none when there is no entry, the store cannot be reached, or the
  // secret is not valid UTF-8 text. Blocks until the store answers.
  virtual std::optional<std::string> read() = 0;
  // Stores the secret; false when the store refuses it or cannot be reached.
  virtual bool write(const std::string& secret) = 0;
  // Deletes the entry; whether there was one or not is not reported.
  virtual void erase() = 0;
};

// The largest secret the store takes, in UTF-16 code units: the limit of a generic credential of
// the credential store this entry stands in for, kept so that an oversize token behaves alike.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

// The Secret Service entry with attributes "service" and "user"; null when either name is empty.
std::shared_ptr<SecretEntry> open_secret_entry(const std::string& service, const std::string& user);

}  // namespace kelvora
