/*
 * Drives a data channel between our peer connection and a page running in a real browser process.
 * A test launches the browser on the mailbox server's URL, builds its own side with make() and
 * keeps it in pc, swaps descriptions through mailboxes, then runs exchange() on the open channel.
 * The page reports through the "log" mailbox, which is read both for expectations and to explain
 * failures. TearDown closes our side before it stops the browser.
 */
#pragma once
// A fixture with headless Chromium as the other peer: the page of peer_connection_chromium_page.h
// served on 127.0.0.1, mailboxes to exchange descriptions and read the page's log.
#include "peer_connection_chromium_page.h"
#include "peer_connection_harness.h"
#include "peer_connection_http.h"
#include "peer_connection_process.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace rtc::testing {

// Sums the bytes modulo 65521, reducing at each step so the sum stays small for long inputs: {255,
// 1} gives 256. It ignores byte order, and the page must compute the same figure for expect_log to
// match.
inline size_t checksum(const std::vector<uint8_t>& bytes) {
  size_t sum = 0;
  for (uint8_t b : bytes) sum = (sum + b) % 65521;
  return sum;
}

class ChromiumPeer : public ::testing::Test {
 protected:
  void launch() {
    chromium.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic",
                    // With a session bus present Chromium would otherwise wait on the desktop keyring.
                    "--password-store=basic",
                    "--user-data-dir=" + dir.path() + "/profile", "--allow-loopback-in-peer-connection",
                    "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
                    server.url()},
                   dir.path() + "/chromium.log");
  }

  void TearDown() override {
    if (HasFailure()) {
      // What the page did is half of what went wrong.
      std::string logs;
      while (auto m = server.take("log", 0ms)) logs += "  " + *m + "\n";
      std::printf("page log:\n%s", logs.c_str());
    }
    // pc is null when a test never stored a connection. Closing comes first, while the browser is
    // still running to be the other end.
    if (pc) run(pool, pc->close());
    chromium.stop();
  }

  std::shared_ptr<PeerConnection> make(Configuration configuration = {}) {
    auto engine = std::make_shared<MediaEngine>();
    engine->register_default_codecs();
    return PeerConnection::create(pool.get_executor(), std::move(configuration), engine);
  }

  // Throws instead of returning an empty string, so a test cannot go on with a missing
  // description. The log lines it drains go into the exception text and are no longer there for
  // TearDown to print.
  std::string must_take(const std::string& box, std::chrono::seconds limit = 60s) {
    auto text = server.take(box, limit);
    if (!text) {
      std::vector<std::string> seen;
      while (auto m = server.take("log", 0ms)) seen.push_back(*m);
      std::string logs;
      for (auto& s : seen) logs += s + "\n";
      throw std::runtime_error("nothing in mailbox " + box + "; page log:\n" + logs);
    }
    return *text;
  }

  void expect_log(const std::string& prefix, std::chrono::seconds limit = 30s) {
    std::vector<std::string> seen;
    auto line = server.wait_for("log", prefix, limit, &seen);
    std::string all;
    for (auto& s : seen) all += s + " | ";
    EXPECT_TRUE(line.has_value()) << "page never logged \"" << prefix << "\"; saw: " << all;
  }

  // The exchange both directions share once the channel is open on our side.
  void exchange(DataChannel& channel, Collector& collector) {
    // The page's greetings are expected ahead of the echo, although the ping is sent before they
    // are read.
    run(pool, channel.send(std::string_view("ping")));
    auto hello = collector.next(pool);
    EXPECT_TRUE(hello.is_string);
    EXPECT_EQ(hello.text(), "hello from chromium");
    auto greeting = collector.next(pool);
    EXPECT_FALSE(greeting.is_string);
    // A fatal check leaves only this method, so the calling test carries on after it.
    ASSERT_EQ(greeting.data.size(), 1000u);
    // The expected bytes count up and wrap at 256, so byte 255 is 255 and byte 256 is 0 again.
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(greeting.data[i], i & 255);

    auto echo = collector.next(pool);
    EXPECT_TRUE(echo.is_string);
    EXPECT_EQ(echo.text(), "echo:ping");

    auto big = pattern(65535, 5);
    run(pool, channel.send(std::span<const uint8_t>(big)));
    expect_log("binary 65535 " + std::to_string(checksum(big)));
    auto back = collector.next(pool);
    EXPECT_FALSE(back.is_string);
    EXPECT_EQ(back.data, big);

    // An empty text message must still arrive as a message: the bare "echo:" prefix proves it did.
    run(pool, channel.send(std::string_view("")));
    auto empty = collector.next(pool);
    EXPECT_TRUE(empty.is_string);
    EXPECT_EQ(empty.text(), "echo:");
  }

  // Members are destroyed in reverse order, so the pool outlives the connection that runs on its
  // executor, and the directory outlives the browser whose profile it holds.
  boost::asio::thread_pool pool{4};
  TempDir dir;
  MailboxServer server{kChromiumPage};
  ChildProcess chromium;
  std::shared_ptr<PeerConnection> pc;
};

}  // namespace rtc::testing
