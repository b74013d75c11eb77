#include "peer/channel_reception.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace rc_net {

std::optional<peer_event::HostHello> read_host_hello(std::string_view text) {
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto t = message.find("t");
  if (t == message.end() || *t != "hi") return std::nullopt;
  const auto ctl = message.find("ctl");
  return peer_event::HostHello{!(ctl != message.end() && ctl->is_boolean() && !ctl->get<bool>())};
}

void attach_channel_handlers(rtc::DataChannel& channel, PeerEventSender peer_events,
                             std::shared_ptr<std::atomic<bool>> channel_open,
                             std::shared_ptr<runtime::Notify> channel_open_notify,
                             std::shared_ptr<std::atomic<std::uint64_t>> texts_received, BinaryMessages binary) {
  channel.on_open([open = std::move(channel_open), notify = std::move(channel_open_notify)] {
    open->store(true);
    notify->notify_waiters();
  });
  auto assembly = std::make_shared<runtime::Mutex<ChunkAssembly>>();
  channel.on_message([events = std::move(peer_events), assembly, texts = std::move(texts_received),
                      binary](rtc::DataChannelMessage message) {
    // The work item holds its own shares, whatever becomes of this handler meanwhile.
    return handle_channel_message(events, assembly, texts, binary, std::move(message));
  });
}

runtime::Task<void> handle_channel_message(PeerEventSender peer_events,
                                           std::shared_ptr<runtime::Mutex<ChunkAssembly>> assembly,
                                           std::shared_ptr<std::atomic<std::uint64_t>> texts_received,
                                           BinaryMessages binary, rtc::DataChannelMessage message) {
  std::optional<PeerEvent> event;
  if (message.is_string) {
    // Counted before it is read: a text that is no input message (a heartbeat) is a sign of life too.
    texts_received->fetch_add(1);
    auto input = deserialize_input_msg(message.text());
    if (input) {
      event.emplace(peer_event::Input{std::move(*input)});
    } else if (binary == BinaryMessages::reassemble) {
      // The viewer hears from the host's hello whether its input is played there.
      std::optional<peer_event::HostHello> hello = read_host_hello(message.text());
      if (!hello) co_return;
      event.emplace(*hello);
    } else {
      co_return;
    }
  } else {
    if (binary == BinaryMessages::ignore) co_return;
    std::optional<std::vector<std::uint8_t>> whole;
    {
      auto held = assembly->lock();
      whole = held->add(message.data);
    }
    if (!whole) co_return;
    event.emplace(peer_event::Picture{std::move(*whole)});
  }
  // Waits while the channel is full; a receiver that is gone hands the event back, and it is dropped.
  (void)co_await peer_events.send(std::move(*event));
}

}  // namespace rc_net
