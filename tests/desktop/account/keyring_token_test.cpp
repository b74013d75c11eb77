// The device-token store with a real Secret Service: gnome-keyring-daemon on a private session
// bus that this test program starts and ends itself.
#include <gtest/gtest.h>

#include <memory>

#include "desktop/account/device_token.h"
#include "private_secret_service.h"
#include "test_env.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// One Secret Service for the whole program, ended (by its own process ids) at exit.
testing::PrivateSecretService* service() {
  static std::unique_ptr<testing::PrivateSecretService> s = std::make_unique<testing::PrivateSecretService>();
  return s.get();
}

class KeyringTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(service(), nullptr);
    testing::use_app_data(env, tmp.path());
    entry = open_secret_entry(kCredentialService, kCredentialUser);
    ASSERT_TRUE(entry);
    entry->erase();
  }
  void TearDown() override {
    if (entry) entry->erase();
  }
  fs::path file() const { return tmp.path() / "Kelvora" / "device.token"; }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  std::shared_ptr<SecretEntry> entry;
};

TEST_F(KeyringTokenTest, TheStoreWinsAndRewritesTheFile) {
  ASSERT_TRUE(save_device_token("store-token "));
  EXPECT_EQ(entry->read(), "store-token ");
  EXPECT_EQ(testing::read_file(file()), "store-token ");

  fs::remove(file());
  EXPECT_EQ(load_device_token(), "store-token ");  // from the store, with its blank
  EXPECT_EQ(testing::read_file(file()), "store-token ");

  testing::write_file(file(), "other-token");
  EXPECT_EQ(load_device_token(), "store-token ");
  EXPECT_EQ(testing::read_file(file()), "store-token ");
}

TEST_F(KeyringTokenTest, WithoutAnEntryTheFileServesAndIsNotCopiedBack) {
  testing::write_file(file(), "file-token\n");
  EXPECT_EQ(load_device_token(), "file-token");
  EXPECT_EQ(entry->read(), std::nullopt);
}

TEST_F(KeyringTokenTest, AnEmptySecretMeansNoTokenAndEmptiesTheFile) {
  testing::write_file(file(), "file-token");
  ASSERT_TRUE(entry->write(""));
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(testing::read_file(file()), "");
}

TEST_F(KeyringTokenTest, AnOversizeTokenIsKeptInTheFileOnly) {
  const std::string longest(kMaxSecretUtf16Units, 'a');
  ASSERT_TRUE(save_device_token(longest));
  EXPECT_EQ(entry->read(), longest);

  // 639 characters outside the basic plane take two UTF-16 units each: 1,278 + 3 = 1,281.
  std::string oversize;
  for (int i = 0; i < 639; ++i) oversize += "\xF0\x9F\x94\x91";
  oversize += "abc";
  entry->erase();
  ASSERT_TRUE(save_device_token(oversize));  // the file took it
  EXPECT_EQ(entry->read(), std::nullopt);
  EXPECT_EQ(load_device_token(), oversize);
}

TEST_F(KeyringTokenTest, ClearRemovesBothAndCanRunTwice) {
  ASSERT_TRUE(save_device_token("t"));
  clear_device_token();
  EXPECT_EQ(entry->read(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(load_device_token(), std::nullopt);
  clear_device_token();
}

TEST_F(KeyringTokenTest, WithoutTheFolderTheStoreAloneServes) {
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  ASSERT_TRUE(save_device_token("store-only"));
  EXPECT_EQ(load_device_token(), "store-only");
}

}  // namespace
}  // namespace kelvora
