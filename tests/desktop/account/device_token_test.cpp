// The device-token store where the credential store cannot serve: no Secret Service on the
// bus, an entry that cannot be opened, and a store slower than the load's wait. The store's own
// behaviour with a real Secret Service is in keyring_token_test.cpp.
#include "desktop/account/device_token.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_env.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeviceTokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_app_data(env, tmp.path());
    // A bus address where nothing listens: the Secret Service cannot be reached.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  }
  fs::path file() const { return tmp.path() / "Kelvora" / "device.token"; }

  testing::ScopedEnv env;
  testing::TempDir tmp;
};

TEST_F(DeviceTokenFileTest, WithoutTheServiceTheFileAloneKeepsTheToken) {
  EXPECT_EQ(device_token_path(), file());
  EXPECT_FALSE(load_device_token());
  ASSERT_TRUE(save_device_token("tok-1 "));
  EXPECT_EQ(testing::read_file(file()), "tok-1 ");  // the bytes exactly, no line end added
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load_device_token(), "tok-1");  // the file's text is trimmed

  testing::write_file(file(), "\t tok-2\r\n");
  EXPECT_EQ(load_device_token(), "tok-2");
  clear_device_token();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(load_device_token());
  clear_device_token();  // nothing stored anywhere: nothing to report
  for (const fs::directory_entry& e : fs::directory_iterator(file().parent_path()))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(DeviceTokenFileTest, FilesThatHoldNoToken) {
  for (const std::string& content : {std::string(" \n\t\r\n"), std::string("tok\xFF\xFE"), std::string(),
                                    std::string("\xC2\xA0\xE2\x80\x83")}) {  // no-break and em space only
    testing::write_file(file(), content);
    EXPECT_FALSE(load_device_token()) << testing::read_file(file());
  }
}

TEST_F(DeviceTokenFileTest, NoFolderAndNoStoreKeepsNothing) {
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_FALSE(device_token_path());
  auto written = write_device_token_file("t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "no config dir");
  EXPECT_FALSE(save_device_token("t"));
  EXPECT_FALSE(load_device_token());
  clear_device_token();
}

TEST_F(DeviceTokenFileTest, AnEntryThatCannotBeOpenedLeavesTheFile) {
  DeviceTokenStores stores;
  stores.open_entry = [] { return std::shared_ptr<SecretEntry>(); };
  EXPECT_TRUE(save_device_token("only-in-file", stores));
  EXPECT_EQ(load_device_token(stores), "only-in-file");
  clear_device_token(stores);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DeviceTokenFileTest, ARewriteReplacesTheFileWhole) {
  ASSERT_TRUE(write_device_token_file("a-much-longer-first-token"));
  ASSERT_TRUE(write_device_token_file("short"));
  EXPECT_EQ(testing::read_file(file()), "short");
  ::chmod(file().c_str(), 0644);
  ::chmod(file().parent_path().c_str(), 0755);
  ASSERT_TRUE(write_device_token_file("again"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DeviceTokenFileTest, ConcurrentWritersLeaveOneWholeToken) {
  // Tokens of different lengths and letters: a torn or mixed file is none of them.
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(std::string(200 + 997 * i, static_cast<char>('a' + i)));
  ASSERT_TRUE(write_device_token_file(tokens[0]));
  std::atomic<bool> writing{true};
  std::atomic<int> failed_writes{0};
  std::vector<std::string> bad_reads;
  std::thread reader([&] {
    for (int n = 0; n < 100000 && writing.load(); ++n) {
      const std::string seen = testing::read_file(file());
      if (std::find(tokens.begin(), tokens.end(), seen) == tokens.end() && bad_reads.size() < 5)
        bad_reads.push_back(seen.substr(0, 40) + "... (" + std::to_string(seen.size()) + " bytes)");
    }
  });
  std::vector<std::thread> writers;
  for (const std::string& token : tokens)
    writers.emplace_back([&, token] {
      for (int n = 0; n < 40; ++n)
        if (!write_device_token_file(token)) ++failed_writes;
    });
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_TRUE(bad_reads.empty()) << bad_reads.front();
  const std::string last = testing::read_file(file());
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), last), tokens.end());
  for (const fs::directory_entry& e : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path(), file()) << "left behind";
}

// A credential store that answers only when the test lets it.
class HeldEntry final : public SecretEntry {
 public:
  std::optional<std::string> read() override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return answer_.has_value(); });
    answered_ = true;
    done_.notify_all();
    return *answer_;
  }
  bool write(const std::string&) override { return false; }
  void erase() override {}

  void release(std::optional<std::string> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    released_.notify_all();
  }
  bool wait_answered() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, 60s, [&] { return answered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_, done_;
  std::optional<std::optional<std::string>> answer_;
  bool answered_ = false;
};

TEST_F(DeviceTokenFileTest, ASlowStoreMeetsTheWaitAndItsLateAnswerChangesNothing) {
  auto held = std::make_shared<HeldEntry>();
  DeviceTokenStores stores;
  stores.open_entry = [held] { return held; };
  stores.keyring_wait = 200ms;
  testing::write_file(file(), "file-token\n");
  EXPECT_EQ(load_device_token(stores), "file-token");
  held->release("store-token");
  ASSERT_TRUE(held->wait_answered());
  std::this_thread::sleep_for(100ms);  // give a wrong late write the chance to show
  EXPECT_EQ(testing::read_file(file()), "file-token\n");
}

// A reader that fails outright counts as a store without a token.
class ThrowingEntry final : public SecretEntry {
 public:
  std::optional<std::string> read() override { throw std::runtime_error("store broke"); }
  bool write(const std::string&) override { return false; }
  void erase() override {}
};

TEST_F(DeviceTokenFileTest, AReaderThatEndsWithoutAnswerFallsBackToTheFile) {
  DeviceTokenStores stores;
  stores.open_entry = [] { return std::make_shared<ThrowingEntry>(); };
  stores.keyring_wait = 60s;  // the load must not wait for the full time
  testing::write_file(file(), "file-token");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load_device_token(stores), "file-token");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
}

}  // namespace
}  // namespace kelvora
