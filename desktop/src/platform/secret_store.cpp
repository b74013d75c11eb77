/*
 * Stores one secret string per service and user pair in the desktop keyring through libsecret's
 * blocking calls. An entry holds just that pair, so every read, write and erase goes to the
 * keyring anew, and all three pass the same schema and attributes to reach the same item. Errors
 * are freed and not told apart: read gives nullopt for a failure as for a missing secret, and
 * erase reports nothing.
 */
#include "desktop/platform/secret_store.h"

#include <libsecret/secret.h>

#include <runtime/text.h>

namespace kelvora {
namespace {

const SecretSchema* schema() {
  // The entry with a null name ends the attribute list; the names before it must match those
  // passed in the calls below.
  static const SecretSchema s = {"com.tolvenar.kelvora.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Counts by lead byte without converting, so the text must already be valid UTF-8: "aé" plus an
// emoji gives 1 + 1 + 2 = 4.
std::size_t utf16_units(const std::string& utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

class LibsecretEntry final : public SecretEntry {
 public:
  LibsecretEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

  std::optional<std::string> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "user",
                                                user_.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      if (secret) secret_password_free(secret);
      return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string text(secret);
    secret_password_free(secret);
    if (!runtime::is_valid_utf8(text)) return std::nullopt;
    return text;
  }

  bool write(const std::string& secret) override {
    // c_str() below ends at the first NUL, so a secret containing one would be stored cut short.
    if (secret.find('\0') != std::string::npos || !runtime::is_valid_utf8(secret)) return false;
    if (utf16_units(secret) > kMaxSecretUtf16Units) return false;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kelvora device token", secret.c_str(), nullptr,
                                   &error, "service", service_.c_str(), "user", user_.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return false;
    }
    return stored;
  }

  void erase() override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "user", user_.c_str(), nullptr);
    if (error) g_error_free(error);
  }

 private:
  std::string service_;
  std::string user_;
};

}  // namespace

// Doesn't contact the keyring: a non-null entry says only that both names are non-empty.
std::shared_ptr<SecretEntry> open_secret_entry(const std::string& service, const std::string& user) {
  if (service.empty() || user.empty()) return nullptr;
  return std::make_shared<LibsecretEntry>(service, user);
}

}  // namespace kelvora
