// A peer whose process is killed: our connection turns disconnected and then failed, in that
// order and in bounded time (the default limit of 5 s to disconnected, and 10 s to failed,
// shortened from the default of 30 s). Our own supervision decides: the ICE agent's checks give a
// pair up only after 50 s without an answer.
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
  // SCTP heartbeats keep an idle link alive about every two seconds; the limits leave
  // room for a loaded machine (or an instrumented build) delaying them by seconds.
  configuration.disconnected_after = 5000ms;
  configuration.failed_after = 10000ms;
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
  const auto idle_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(11s);
  const auto history = [&] {
    std::lock_guard lock(record->mutex);
    std::string text;
    for (auto& [state, at] : record->states) {
      text += std::string(to_string(state)) + " at " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - idle_from).count()) + " ms; ";
    }
    return text;
  };
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::connected) << "states since the link went idle: " << history();

  auto killed_at = std::chrono::steady_clock::now();
  peer.kill_now();
  ASSERT_TRUE(eventually([&] { return pc->connection_state() == PeerConnectionState::failed; }, 30000ms))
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
  // Failed comes once nothing was heard for the limit; the supervision timer and the callback may
  // run late on a loaded machine, and the bound leaves seconds of room for that. A connection that
  // never fails, or fails only on some far longer limit, still breaks it.
  EXPECT_LE(to_failed, 2 * configuration.failed_after) << "failed after " << to_failed.count() << " ms";
  std::printf("killed peer: disconnected after %lld ms, failed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*disconnected - killed_at).count()),
              static_cast<long long>(to_failed.count()));
  lock.unlock();
  run(pool, pc->close());
}

}  // namespace
}  // namespace rtc
