#pragma once
// Helpers for tests that connect peer connections: a thread pool to run on, blocking waits
// with time limits, and a collector that queues a channel's messages.
#include "rtc/peer_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtc::testing {

using namespace std::chrono_literals;

// A peer connection with the stack's default codecs, on the pool.
inline std::shared_ptr<PeerConnection> make_peer_connection(boost::asio::thread_pool& pool,
                                                            Configuration configuration = {}) {
  auto engine = std::make_shared<MediaEngine>();
  engine->register_default_codecs();
  return PeerConnection::create(pool.get_executor(), std::move(configuration), engine);
}

// Runs an awaitable on the pool and waits for its result (bounded).
template <typename T>
T run(boost::asio::thread_pool& pool, boost::asio::awaitable<T> awaitable, std::chrono::seconds limit = 60s) {
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future = boost::asio::co_spawn(pool, wrapped(std::move(awaitable)), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return std::move(*future.get());
}

inline void run(boost::asio::thread_pool& pool, boost::asio::awaitable<void> awaitable, std::chrono::seconds limit = 60s) {
  auto future = boost::asio::co_spawn(pool, std::move(awaitable), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  future.get();
}

// Waits until `predicate` holds, polling; false on time-out.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Queues every message of a channel; the handler waits for room like a bounded consumer.
class Collector {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DataChannelMessage)>;

  Collector(boost::asio::any_io_executor executor, size_t capacity = 1024)
      : channel_(std::make_shared<Channel>(executor, capacity)) {}

  void attach(DataChannel& data_channel) {
    auto channel = channel_;
    data_channel.on_message([channel](DataChannelMessage message) -> boost::asio::awaitable<void> {
      co_await channel->async_send(boost::system::error_code{}, std::move(message), boost::asio::use_awaitable);
    });
  }

  DataChannelMessage next(boost::asio::thread_pool& pool, std::chrono::seconds limit = 30s) {
    auto channel = channel_;
    return run(pool, [channel]() -> boost::asio::awaitable<DataChannelMessage> {
      co_return co_await channel->async_receive(boost::asio::use_awaitable);
    }(), limit);
  }

  bool try_next(DataChannelMessage& out) {
    bool got = false;
    channel_->try_receive([&](boost::system::error_code, DataChannelMessage m) {
      out = std::move(m);
      got = true;
    });
    return got;
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// Records the sequence of connection states (the record outlives the log, for late callbacks).
class StateLog {
 public:
  void attach(PeerConnection& pc) {
    pc.on_connection_state_change([record = record_](PeerConnectionState s) {
      std::lock_guard lock(record->mutex);
      record->states.push_back(s);
    });
  }
  std::vector<PeerConnectionState> states() const {
    std::lock_guard lock(record_->mutex);
    return record_->states;
  }
  bool saw(PeerConnectionState s) const {
    auto all = states();
    return std::find(all.begin(), all.end(), s) != all.end();
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<PeerConnectionState> states;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Offer, wait for gathering, and return the complete local description text.
inline boost::asio::awaitable<std::string> complete_offer(std::shared_ptr<PeerConnection> pc) {
  auto offer = co_await pc->create_offer();
  auto gathered = pc->gathering_complete();
  co_await pc->set_local_description(offer);
  co_await std::move(gathered);
  co_return pc->local_description()->sdp();
}

inline boost::asio::awaitable<std::string> complete_answer(std::shared_ptr<PeerConnection> pc, std::string offer) {
  co_await pc->set_remote_description(SessionDescription::parse(offer, SdpType::offer));
  auto answer = co_await pc->create_answer();
  auto gathered = pc->gathering_complete();
  co_await pc->set_local_description(answer);
  co_await std::move(gathered);
  co_return pc->local_description()->sdp();
}

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

}  // namespace rtc::testing
