// A peer whose process is killed: our connection turns disconnected and then failed within
// the configured bounds (2 s and 4 s here, shortened from the defaults of 5 s and 30 s).
#include "peer_connection_harness.h"
#include "peer_connection_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace rtc {
namespace {

using namespace rtc::testing;

TEST(PeerProcess, KilledPeerTurnsTheConnectionDisconnectedThenFailedInBoundedTime) {
  boost::asio::thread_pool pool{4};
  TempDir dir;
  ChildProcess peer({RTC_TEST_PEER, dir.path()}, dir.path() + "/peer.log");

  Configuration configuration;
  configuration.disconnected_after = 2000ms;
  configuration.failed_after = 4000ms;
  auto engine = std::make_shared<MediaEngine>();
  engine->register_default_codecs();
  auto pc = PeerConnection::create(pool.get_executor(), configuration, engine);
  struct Record {
    std::mutex mutex;
    std::vector<std::pair<PeerConnectionState, std::chrono::steady_clock::time_point>> states;
  };
  auto record = std::make_shared<Record>();  // outlives this scope for late callbacks
  pc->on_connection_state_change([record](PeerConnectionState s) {
    std::lock_guard lock(record->mutex);
    record->states.emplace_back(s, std::chrono::steady_clock::now());
  });
  auto channel = run(pool, pc->create_data_channel("rc"));
  Collector collector(pool.get_executor());
  collector.attach(*channel);
  auto opened = std::make_shared<std::promise<void>>();
  channel->on_open([opened] { opened->set_value(); });
  std::string offer = run(pool, complete_offer(pc));
  {
    std::ofstream out(dir.path() + "/offer.sdp.tmp");
    out << offer;
  }
  std::filesystem::rename(dir.path() + "/offer.sdp.tmp", dir.path() + "/offer.sdp");
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(dir.path() + "/answer.sdp");
    std::stringstream text;
    text << in.rdbuf();
    answer = text.str();
    return !answer.empty();
  }, 30000ms));
  run(pool, pc->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  ASSERT_EQ(opened->get_future().wait_for(30s), std::future_status::ready);
  run(pool, channel->send(std::string_view("are you there")));
  EXPECT_EQ(collector.next(pool).text(), "are you there");

  // An idle but healthy link stays connected past both limits.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::connected);

  auto killed_at = std::chrono::steady_clock::now();
  peer.kill_now();
  ASSERT_TRUE(eventually([&] { return pc->connection_state() == PeerConnectionState::failed; }, 10000ms))
      << to_string(pc->connection_state());
  // The state is read directly; the change callback that stamps the record runs a moment later on the
  // executor, so wait for it too.
  auto recorded = [&](PeerConnectionState s) {
    std::lock_guard lock(record->mutex);
    for (auto& [state, at] : record->states)
      if (state == s && at >= killed_at) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return recorded(PeerConnectionState::failed); }, 10000ms));
  std::unique_lock lock(record->mutex);
  auto find = [&](PeerConnectionState s) {
    for (auto& [state, at] : record->states)
      if (state == s && at >= killed_at) return std::optional(at);
    return std::optional<std::chrono::steady_clock::time_point>();
  };
  auto disconnected = find(PeerConnectionState::disconnected);
  auto failed = find(PeerConnectionState::failed);
  ASSERT_TRUE(disconnected);
  ASSERT_TRUE(failed);
  EXPECT_LT(*disconnected, *failed);
  auto to_failed = std::chrono::duration_cast<std::chrono::milliseconds>(*failed - killed_at);
  // The callback may run late on a loaded machine; the bound leaves room for that.
  EXPECT_LE(to_failed, 4000ms + 1500ms) << "failed after " << to_failed.count() << " ms";
  std::printf("killed peer: disconnected after %lld ms, failed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*disconnected - killed_at).count()),
              static_cast<long long>(to_failed.count()));
  lock.unlock();
  run(pool, pc->close());
}

}  // namespace
}  // namespace rtc
