// A second peer of ours in its own process, for tests in which the peer disappears. It
// answers the offer it finds in <dir>/offer.sdp, writes <dir>/answer.sdp, and echoes every
// message on every channel until it is killed (or after two minutes).
#include "peer_connection_harness.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace rtc;
using namespace rtc::testing;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path dir = argv[1];
  std::string offer;
  for (int i = 0; i < 600 && offer.empty(); ++i) {
    std::ifstream in(dir / "offer.sdp");
    std::stringstream text;
    text << in.rdbuf();
    offer = text.str();
    if (offer.empty()) std::this_thread::sleep_for(50ms);
  }
  if (offer.empty()) return 3;
  boost::asio::thread_pool pool{2};
  auto engine = std::make_shared<MediaEngine>();
  engine->register_default_codecs();
  auto pc = PeerConnection::create(pool.get_executor(), {}, engine);
  pc->on_data_channel([](std::shared_ptr<DataChannel> channel) -> boost::asio::awaitable<void> {
    // The handler holds the channel; the channel drops its handlers when it closes.
    channel->on_message([channel](DataChannelMessage message) -> boost::asio::awaitable<void> {
      if (message.is_string) co_await channel->send(message.text());
      else co_await channel->send(std::span<const uint8_t>(message.data));
    });
    co_return;
  });
  std::string answer = run(pool, complete_answer(pc, offer));
  {
    std::ofstream out(dir / "answer.sdp.tmp");
    out << answer;
  }
  std::filesystem::rename(dir / "answer.sdp.tmp", dir / "answer.sdp");
  std::this_thread::sleep_for(120s);
  run(pool, pc->close());
  return 0;
}
