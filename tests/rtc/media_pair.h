#pragma once
// Two of our peer connections on loopback with media: `a` sends a VP8 track, `b` receives it. Both carry
// the default interceptors and transport-wide sequence numbers. Helpers read the sender's RTCP and
// assemble the receiver's frames in the background.
#include "peer_connection_harness.h"
#include "vp8_test_frames.h"

#include "rtc/interceptor_defaults.h"
#include "rtc/sample_builder.h"
#include "rtc/vp8_depacketizer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace rtc::testing {

// Everything the sender's RTCP read returned, and whether the read has ended with an error.
struct RtcpLog {
  std::mutex mutex;
  std::vector<RtcpPacket> packets;
  std::atomic<bool> ended{false};

  template <class T>
  size_t count(std::function<bool(const T&)> match = [](const T&) { return true; }) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& p : packets)
      if (auto* t = std::get_if<T>(&p); t && match(*t)) ++n;
    return n;
  }
};

// The frames assembled from a remote track, in order of assembly.
struct FrameLog {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;
  std::atomic<size_t> packets{0};
  std::atomic<bool> ended{false};

  size_t size() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  std::vector<std::vector<uint8_t>> copy() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

inline boost::asio::awaitable<void> read_rtcp_into(std::shared_ptr<RtpSender> sender, std::shared_ptr<RtcpLog> log) {
  for (;;) {
    auto result = co_await sender->read_rtcp();
    if (!result) break;
    std::lock_guard lock(log->mutex);
    for (auto& p : result->packets) log->packets.push_back(std::move(p));
  }
  log->ended = true;
}

inline boost::asio::awaitable<void> assemble_into(std::shared_ptr<TrackRemote> track, std::shared_ptr<FrameLog> log,
                                                  std::optional<std::chrono::milliseconds> max_delay) {
  SampleBuilder builder(2048, 90000, std::make_unique<Vp8Depacketizer>());
  if (max_delay) builder.set_max_time_delay(*max_delay);
  for (;;) {
    auto result = co_await track->read_rtp();
    if (!result) break;
    ++log->packets;
    builder.push(result->packet);
    while (auto sample = builder.pop()) {
      std::lock_guard lock(log->mutex);
      log->frames.push_back(std::move(sample->data));
    }
  }
  log->ended = true;
}

// How many of `got` appear in `sent`, in order (each assembled frame must equal a later input frame).
inline size_t frames_in_order(const std::vector<std::vector<uint8_t>>& sent, const std::vector<std::vector<uint8_t>>& got) {
  size_t next = 0, matched = 0;
  for (const auto& frame : got) {
    auto it = std::find(sent.begin() + long(next), sent.end(), frame);
    if (it == sent.end()) continue;
    next = size_t(it - sent.begin()) + 1;
    ++matched;
  }
  return matched;
}

class MediaPair : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{4};
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<SampleTrack> track = std::make_shared<SampleTrack>("video", "rc-screen", "video/VP8");
  std::shared_ptr<RtpSender> sender;

  static std::shared_ptr<MediaEngine> engine() {
    auto engine = std::make_shared<MediaEngine>();
    engine->register_default_codecs();
    engine->register_feedback({"transport-cc", ""}, MediaKind::video);
    engine->register_header_extension(std::string(transport_cc_extension_uri), MediaKind::video);
    return engine;
  }

  std::shared_ptr<PeerConnection> make(Configuration configuration) {
    auto registry = std::make_shared<InterceptorRegistry>();
    add_default_interceptors(*registry);
    add_transport_sequence_numbering(*registry);
    return PeerConnection::create(pool.get_executor(), std::move(configuration), engine(), registry);
  }

  // a adds the track and offers; b answers. Returns once both are connected.
  void connect(Configuration config_a = {}, Configuration config_b = {}) {
    a = make(std::move(config_a));
    b = make(std::move(config_b));
    sender = run(pool, a->add_track(track));
    b->on_track([record = remote_](std::shared_ptr<TrackRemote> t) -> boost::asio::awaitable<void> {
      std::lock_guard lock(record->mutex);
      record->tracks.push_back(std::move(t));
      co_return;
    });
    std::string offer = run(pool, complete_offer(a));
    std::string answer = run(pool, complete_answer(b, offer));
    run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
    ASSERT_TRUE(eventually([&] {
      return a->connection_state() == PeerConnectionState::connected &&
             b->connection_state() == PeerConnectionState::connected;
    }, 30000ms));
  }

  // The tracks b's handler was given.
  std::vector<std::shared_ptr<TrackRemote>> remote_tracks() {
    std::lock_guard lock(remote_->mutex);
    return remote_->tracks;
  }

  // Writes frames until the receiver has a track (the first frames may be sent before it is ready).
  std::shared_ptr<TrackRemote> first_remote_track(const std::vector<uint8_t>& frame) {
    for (int i = 0; i < 300 && remote_tracks().empty(); ++i) {
      Sample s;
      s.data = frame;
      s.duration = 33ms;
      EXPECT_TRUE(track->write_sample(s));
      std::this_thread::sleep_for(20ms);
    }
    auto tracks = remote_tracks();
    return tracks.empty() ? nullptr : tracks.front();
  }

  std::shared_ptr<RtcpLog> read_rtcp_in_background() {
    auto log = std::make_shared<RtcpLog>();
    boost::asio::co_spawn(pool, read_rtcp_into(sender, log), boost::asio::detached);
    return log;
  }

  std::shared_ptr<FrameLog> assemble_in_background(std::shared_ptr<TrackRemote> remote,
                                                   std::optional<std::chrono::milliseconds> max_delay) {
    auto log = std::make_shared<FrameLog>();
    boost::asio::co_spawn(pool, assemble_into(std::move(remote), log, max_delay), boost::asio::detached);
    return log;
  }

  // Waits for b's track, then writes the frames with the given pacing.
  void send_frames(const std::vector<std::vector<uint8_t>>& frames, std::chrono::milliseconds pacing) {
    for (const auto& f : frames) {
      Sample s;
      s.data = f;
      s.duration = 33ms;
      EXPECT_TRUE(track->write_sample(s));
      std::this_thread::sleep_for(pacing);
    }
  }

  void TearDown() override {
    if (a) run(pool, a->close());
    if (b) run(pool, b->close());
  }

 private:
  struct Remote {
    std::mutex mutex;
    std::vector<std::shared_ptr<TrackRemote>> tracks;
  };
  std::shared_ptr<Remote> remote_ = std::make_shared<Remote>();
};

}  // namespace rtc::testing
