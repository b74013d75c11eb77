// rtc_bench: medians of connection set-up time on loopback (create to data channel open),
// ours to ours and ours to headless Chromium, and data-channel throughput ours to ours.
// Usage: unshare --net bash -c 'ip link set lo up; rtc_bench [runs]'
#include "peer_connection_chromium_page.h"
#include "peer_connection_harness.h"
#include "peer_connection_http.h"
#include "peer_connection_process.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

using namespace rtc;
using namespace rtc::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the list by value, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values: 20 runs give index 10, the 11th smallest. An empty list gives 0,
// which is what a run count of 0 prints.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Each connection gets a media engine of its own, so two connections made here have only the pool
// in common.
std::shared_ptr<PeerConnection> make(boost::asio::thread_pool& pool) {
  auto engine = std::make_shared<MediaEngine>();
  engine->register_default_codecs();
  return PeerConnection::create(pool.get_executor(), {}, engine);
}

struct Pair {
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> channel_a, channel_b;
};

// Returns only when both ends of the channel exist. The channel is created before the offer
// because an offer describes data transport only if a channel was asked for, and both handlers are
// set before any description is exchanged, so neither event can be missed.
Pair connect_ours(boost::asio::thread_pool& pool) {
  Pair pair;
  pair.a = make(pool);
  pair.b = make(pool);
  // Shared rather than local, because the handler keeps a copy for as long as the connection holds
  // it, which may be longer than this call. A promise takes one value, which fits the single
  // channel opened here.
  auto remote = std::make_shared<std::promise<std::shared_ptr<DataChannel>>>();
  pair.b->on_data_channel([remote](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    remote->set_value(channel);
    co_return;
  });
  pair.channel_a = run(pool, pair.a->create_data_channel("rc"));
  auto opened = std::make_shared<std::promise<void>>();
  pair.channel_a->on_open([opened] { opened->set_value(); });
  // Offer and answer pass between the two as text within the process, so no signalling server adds
  // to the measured time.
  std::string offer = run(pool, complete_offer(pair.a));
  std::string answer = run(pool, complete_answer(pair.b, offer));
  run(pool, pair.a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  if (opened->get_future().wait_for(30s) != std::future_status::ready) throw std::runtime_error("no open");
  // The open event on the first side does not prove that the second side's handler has run, so
  // this waits for it, without a time limit.
  pair.channel_b = remote->get_future().get();
  return pair;
}

double setup_ours(boost::asio::thread_pool& pool) {
  auto start = Clock::now();
  auto pair = connect_ours(pool);
  // Read before the two closes, so tear-down is not counted, while creating both connections is.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run(pool, pair.a->close());
  run(pool, pair.b->close());
  return ms;
}

// The counterpart of setup_ours with the browser page as the answering side. The offer is posted
// in the server's "task" slot and the page's reply is awaited in "answer", so the result includes
// that hand-over as well as the connection itself.
double setup_chromium(boost::asio::thread_pool& pool, MailboxServer& server) {
  auto start = Clock::now();
  auto pc = make(pool);
  auto channel = run(pool, pc->create_data_channel("rc"));
  auto opened = std::make_shared<std::promise<void>>();
  channel->on_open([opened] { opened->set_value(); });
  std::string offer = run(pool, complete_offer(pc));
  server.put("task", nlohmann::json{{"role", "answer"}, {"offer", offer}, {"config", nlohmann::json::object()}}.dump());
  auto answer = server.take("answer", 60000ms);
  if (!answer) throw std::runtime_error("Chromium did not answer");
  run(pool, pc->set_remote_description(SessionDescription::parse(*answer, SdpType::answer)));
  if (opened->get_future().wait_for(30s) != std::future_status::ready) throw std::runtime_error("no open");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run(pool, pc->close());
  return ms;
}

// Times one direction, from the first send to the arrival of the last byte; connecting and closing
// stay outside the clock.
double throughput_ours(boost::asio::thread_pool& pool, size_t message_size, size_t total_bytes) {
  auto pair = connect_ours(pool);
  auto done = std::make_shared<std::promise<void>>();
  auto received = std::make_shared<std::atomic<size_t>>(0);
  pair.channel_b->on_message([received, done, total_bytes](DataChannelMessage m) -> boost::asio::awaitable<void> {
    // fetch_add gives the count before this message, so its size is added again to get the new
    // total. The sender stops at the first message that reaches the target, so only the last
    // arrival crosses it and the promise is set once.
    if (received->fetch_add(m.data.size()) + m.data.size() >= total_bytes) done->set_value();
    co_return;
  });
  auto payload = pattern(message_size, 1);
  auto start = Clock::now();
  run(pool, [&]() -> boost::asio::awaitable<void> {
    // Whole messages only, so the last may overshoot: 64 MiB in 65535-byte messages takes 1025 of
    // them, 64511 bytes more than asked. The rate below still counts total_bytes.
    for (size_t sent = 0; sent < total_bytes; sent += message_size) co_await pair.channel_a->send(std::span<const uint8_t>(payload));
  }(), 120s);
  // Finished sends do not mean delivered data, so the clock runs on until the receiver has counted
  // everything.
  if (done->get_future().wait_for(120s) != std::future_status::ready) throw std::runtime_error("not everything arrived");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run(pool, pair.a->close());
  run(pool, pair.b->close());
  // Decimal megabytes: 64 MiB is 67.1 MB, so half a second gives about 134 MB/s.
  return static_cast<double>(total_bytes) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered, so each result shows at once and survives a later step that throws, even when the
  // output is piped.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  boost::asio::thread_pool pool{4};

  std::vector<double> ours;
  setup_ours(pool);  // warm-up
  for (int i = 0; i < runs; ++i) ours.push_back(setup_ours(pool));
  std::printf("set-up ours->ours (create to open), median of %d: %.1f ms\n", runs, median(ours));

  for (size_t size : {1024u, 16384u, 65535u}) {
    std::vector<double> rates;
    for (int i = 0; i < 3; ++i) rates.push_back(throughput_ours(pool, size, 64u << 20));
    std::printf("throughput ours->ours, %zu-byte messages, 64 MiB, median of 3: %.1f MB/s\n", size, median(rates));
  }

  // Declared before the browser process and therefore destroyed after it, as is the server: the
  // profile folder and the log file outlive their user.
  TempDir dir;
  MailboxServer server{kChromiumPage};
  // One browser serves all the runs. The loopback switch lets it use the only interface the
  // namespace has, and turning off the mDNS feature makes its candidates carry plain addresses
  // instead of ".local" names.
  ChildProcess chromium({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-quic", "--user-data-dir=" + dir.path() + "/profile",
                         "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                         server.url()},
                        dir.path() + "/chromium.log");
  std::vector<double> chromium_ms;
  setup_chromium(pool, server);  // warm-up: the page and Chromium's WebRTC start
  for (int i = 0; i < runs; ++i) chromium_ms.push_back(setup_chromium(pool, server));
  std::printf("set-up ours->Chromium (create to open), median of %d: %.1f ms\n", runs, median(chromium_ms));
  chromium.stop();
  return 0;
}
