/*
 * Checks a store that hands out a key for each block of bytes, gives the block back once and drops
 * it when its lifetime passes, with times passed in so that no test waits.
 */
#include <gtest/gtest.h>

#include "byte_store.h"

namespace kelvora::shell {
namespace {

using namespace std::chrono_literals;

TEST(ByteStore, EachEntryIsLoadedOnce) {
  ByteStore store(30s);
  auto t0 = ByteStore::Clock::now();
  auto a = store.put({1, 2}, t0);
  auto empty = store.put({}, t0);
  EXPECT_NE(a, empty);
  EXPECT_EQ(store.take(a, t0), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(store.take(a, t0), std::nullopt);
  // An empty entry is still an entry, distinct from the nullopt of an unknown key.
  EXPECT_EQ(store.take(empty, t0), std::vector<std::uint8_t>{});
  EXPECT_EQ(store.take("unknown", t0), std::nullopt);
  EXPECT_EQ(store.size(), 0u);
}

TEST(ByteStore, EntriesNeverLoadedExpire) {
  ByteStore store(30s);
  auto t0 = ByteStore::Clock::now();
  auto old_key = store.put({1}, t0);
  auto fresh = store.put({2}, t0 + 20s);
  // At 31 s the first entry is past its 30 s, the second only 11 s old.
  store.sweep(t0 + 31s);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.take(old_key, t0 + 31s), std::nullopt);
  EXPECT_EQ(store.take(fresh, t0 + 31s), std::vector<std::uint8_t>{2});
}

TEST(ByteStore, KeysOfTwoStoresDiffer) {
  ByteStore first, second;
  EXPECT_NE(first.put({1}), second.put({1}));
}

}  // namespace
}  // namespace kelvora::shell
