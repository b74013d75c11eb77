// Two real peer connections on loopback with the data channel "rc" open between them: the
// viewer's session sends on the offerer's end, and the host's end collects what arrives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <rc-net/session.h>
#include <rtc/media_engine.h>
#include <rtc/peer_connection.h>

#include "peer_connection_harness.h"

namespace kelvora::testing {

// Carries out the whole offer/answer exchange in-process and hands the test a link that is already
// up. A test calls connect() first, which builds both ends on the shared pool and waits until each
// reports its channel open. Only then does session_over_a() have a connection and channel to wrap.
// TearDown() closes both ends while the pool still runs.
class LoopbackPair : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the connections and collector that use its
  // executor.
  boost::asio::thread_pool pool{4};
  std::shared_ptr<rtc::PeerConnection> a, b;
  std::shared_ptr<rtc::DataChannel> channel_a;
  rtc::testing::Collector collect_b{pool.get_executor(), 4096};

  std::shared_ptr<rtc::PeerConnection> make() {
    auto engine = std::make_shared<rtc::MediaEngine>();
    engine->register_default_codecs();
    return rtc::PeerConnection::create(pool.get_executor(), rtc::Configuration{}, engine);
  }

  void connect() {
    using namespace std::chrono_literals;
    using rtc::testing::run;
    a = make();
    b = make();
    // Shared with the handler, so an open that comes after a timed-out wait still finds its
    // promise.
    auto opened_b = std::make_shared<std::promise<void>>();
    // Set before descriptions are exchanged, so the incoming channel finds its handler.
    b->on_data_channel([this, opened_b](std::shared_ptr<rtc::DataChannel> channel) -> boost::asio::awaitable<void> {
      collect_b.attach(*channel);
      channel->on_open([opened_b] { opened_b->set_value(); });
      co_return;
    });
    // Created before the offer, which must describe a data channel.
    channel_a = run(pool, a->create_data_channel("rc"));
    auto opened_a = std::make_shared<std::promise<void>>();
    channel_a->on_open([opened_a] { opened_a->set_value(); });
    std::string offer = run(pool, rtc::testing::complete_offer(a));
    std::string answer = run(pool, rtc::testing::complete_answer(b, offer));
    run(pool, a->set_remote_description(rtc::SessionDescription::parse(answer, rtc::SdpType::answer)));
    // A failed ASSERT leaves connect() only; the calling test runs on.
    ASSERT_EQ(opened_a->get_future().wait_for(30s), std::future_status::ready);
    ASSERT_EQ(opened_b->get_future().wait_for(30s), std::future_status::ready);
  }

  // A session over the offerer's connection and channel.
  std::shared_ptr<rc_net::Session> session_over_a() {
    rc_net::SessionParts parts;
    parts.peer_connection = a;
    *parts.data_channel->lock() = channel_a;
    // The channel opened before this session existed, so the flag is set by hand.
    parts.channel_open->store(true);
    return std::make_shared<rc_net::Session>(std::move(parts));
  }

  void TearDown() override {
    // Null when the test never called connect().
    if (a) rtc::testing::run(pool, a->close());
    if (b) rtc::testing::run(pool, b->close());
  }
};

}  // namespace kelvora::testing
