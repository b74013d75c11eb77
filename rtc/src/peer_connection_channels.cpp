// Data channels on the peer connection: creating them, DCEP on the SCTP association, routing
// of received messages to their channel, and closing by stream reset (RFC 8831, 8832).
#include "dcep.h"
#include "peer_connection_core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace rtc::internal {

// Opens, feeds and closes data channels over one SCTP association. A channel created here gets a
// stream at once when the association is connected, and otherwise waits in pending_channels_ until
// on_sctp_state opens it; a channel the peer opens is made in on_sctp_message. channels_ maps
// stream ids to channels, and an entry goes when the peer resets the stream or the association
// ends. mutex_ guards both containers and sctp_, and sends, resets and the opened(), received()
// and closed() calls happen after it is released, because the SCTP callbacks take the same
// non-recursive mutex.
std::shared_ptr<DataChannelCore> PeerConnectionCore::create_data_channel(std::string label, DataChannelInit init) {
  if (closed_) throw std::runtime_error("the peer connection is closed");
  // The DCEP open message carries the label's length in 16 bits, so 65535 bytes pass and 65536
  // throw.
  if (label.size() > 0xffff) throw std::invalid_argument("data channel label too long");
  SctpReliability reliability{init.ordered, init.max_retransmits, init.max_packet_life_time_ms};
  // The test is whether the values are set, not whether they are non-zero: max_retransmits of 0
  // together with a lifetime throws too. The DCEP open has one reliability parameter, so it could
  // not carry both.
  if (reliability.max_retransmits && reliability.max_packet_life_time_ms)
    throw std::invalid_argument("max_retransmits and max_packet_life_time_ms exclude each other");
  auto channel = std::make_shared<DataChannelCore>(strand_, std::move(label), init.protocol, reliability, false);
  // The callback lives in the channel and this object holds the channel, so a shared_ptr captured
  // here would keep both alive for good.
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  channel->reset_stream = [weak](uint16_t stream) {
    if (auto self = weak.lock()) {
      std::shared_ptr<SctpTransport> sctp;
      {
        std::lock_guard lock(self->mutex_);
        sctp = self->sctp_;
      }
      if (sctp) sctp->reset_stream(stream);
    }
  };
  boost::asio::co_spawn(strand_, channel->deliver_loop(), boost::asio::detached);
  std::vector<uint8_t> open;
  std::shared_ptr<SctpTransport> sctp;
  std::optional<uint16_t> stream;
  {
    std::lock_guard lock(mutex_);
    // build_offer writes a data section only when this is set, so a channel created before the
    // offer is what gets SCTP negotiated.
    data_channel_wanted_ = true;
    if (sctp_ && sctp_->state() == SctpState::connected) {
      open_channel_locked(channel);
      sctp = sctp_;
      stream = channel->stream;
    } else {
      pending_channels_.push_back(channel);
    }
  }
  // The stream is still empty when no id was free; the channel is then being closed and no open
  // message goes out.
  if (sctp && stream) {
    // The reliability parameter is the retransmit count if set, else the lifetime, else 0: a
    // lifetime of 500 alone gives 500. The label is read from the channel because the argument was
    // moved into it.
    auto message = encode_dcep_open({dcep_channel_type(reliability.ordered, reliability.max_retransmits, reliability.max_packet_life_time_ms),
                                     0, reliability.max_retransmits.value_or(reliability.max_packet_life_time_ms.value_or(0)),
                                     channel->label, channel->protocol});
    // When the message cannot go out at once, a coroutine on the strand sends it later. It holds
    // its own copy of the message and a share of the transport, since this function will have
    // returned by then.
    if (!sctp->try_send(*stream, ppid_dcep, message, {}))
      boost::asio::co_spawn(strand_, [sctp, s = *stream, message]() -> boost::asio::awaitable<void> {
        co_await sctp->send(s, ppid_dcep, message, {});
      }, boost::asio::detached);
  }
  return channel;
}

// Needs mutex_ held. The DTLS client takes even ids and the server odd ones, so the two sides
// cannot pick the same id at the same moment. A client with 0 and 2 in use gets 4; a role not yet
// known counts as server.
std::optional<uint16_t> PeerConnectionCore::allocate_stream_locked() const {
  uint16_t first = dtls_role_ == DtlsRole::client ? 0 : 1;
  // Ids stay below 1024, which leaves 512 for each side. An id becomes free again once its entry
  // leaves channels_.
  for (uint32_t id = first; id < 1024; id += 2)
    if (!channels_.count(static_cast<uint16_t>(id))) return static_cast<uint16_t>(id);
  return std::nullopt;
}

void PeerConnectionCore::open_channel_locked(const std::shared_ptr<DataChannelCore>& channel) {
  auto stream = allocate_stream_locked();
  if (!stream) {
    // Posted rather than called, because the caller holds mutex_ here.
    boost::asio::post(strand_, [channel] { channel->closed(); });
    return;
  }
  channel->attach(sctp_, *stream, remote_max_message_size_);
  channels_[*stream] = channel;
}

void PeerConnectionCore::on_sctp_state(SctpState state) {
  std::vector<std::pair<std::shared_ptr<DataChannelCore>, std::vector<uint8_t>>> opens;
  std::vector<std::shared_ptr<DataChannelCore>> gone;
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mutex_);
    sctp = sctp_;
    if (state == SctpState::connected) {
      for (auto& channel : pending_channels_) {
        // A channel closed while it waited is dropped without taking a stream or announcing itself
        // to the peer.
        if (channel->state == DataChannelState::closed) continue;
        open_channel_locked(channel);
        const auto& r = channel->reliability;
        opens.emplace_back(channel, encode_dcep_open({dcep_channel_type(r.ordered, r.max_retransmits, r.max_packet_life_time_ms), 0,
                                                      r.max_retransmits.value_or(r.max_packet_life_time_ms.value_or(0)),
                                                      channel->label, channel->protocol}));
      }
      pending_channels_.clear();
    } else if (state == SctpState::closed || state == SctpState::failed) {
      // Waiting channels are told as well, since no association will come to open them. Both
      // containers are emptied before closed() runs, so a late message or reset finds no channel.
      for (auto& [id, channel] : channels_) gone.push_back(channel);
      for (auto& channel : pending_channels_) gone.push_back(channel);
      channels_.clear();
      pending_channels_.clear();
    }
  }
  for (auto& [channel, message] : opens) {
    auto stream = channel->stream;
    if (!stream || !sctp) continue;
    if (!sctp->try_send(*stream, ppid_dcep, message, {}))
      boost::asio::co_spawn(strand_, [sctp, s = *stream, message]() -> boost::asio::awaitable<void> {
        co_await sctp->send(s, ppid_dcep, message, {});
      }, boost::asio::detached);
  }
  for (auto& channel : gone) channel->closed();
}

void PeerConnectionCore::on_sctp_message(SctpMessage message) {
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DataChannelCore> channel;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)> handler;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    sctp = sctp_;
    if (!sctp) return;
    auto it = channels_.find(message.stream);
    if (it != channels_.end()) channel = it->second;
    // An open message on a stream that already has a channel is not decoded and changes nothing.
    // One that fails to decode leaves the channel null, and is then counted as consumed and
    // dropped.
    if (message.ppid == ppid_dcep && !channel) {
      if (auto open = decode_dcep_open(message.data)) {
        SctpReliability reliability{open->ordered(), open->max_retransmits(), open->max_packet_life_time_ms()};
        channel = std::make_shared<DataChannelCore>(strand_, open->label, open->protocol, reliability, true);
        std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
        channel->reset_stream = [weak](uint16_t stream) {
          if (auto self = weak.lock()) {
            std::shared_ptr<SctpTransport> s;
            {
              std::lock_guard l(self->mutex_);
              s = self->sctp_;
            }
            if (s) s->reset_stream(stream);
          }
        };
        channel->attach(sctp_, message.stream, remote_max_message_size_);
        // Registered under the same lock as the lookup, so the next message on this stream finds
        // the channel.
        channels_[message.stream] = channel;
        handler = on_data_channel_;
        created = true;
      }
    }
  }
  if (message.ppid == ppid_dcep) {
    // DCEP messages end here, so their bytes are reported as consumed at once; data passed to
    // received() is not reported here.
    sctp->consumed(message.data.size());
    if (created) {
      auto ack = encode_dcep_ack();
      if (!sctp->try_send(message.stream, ppid_dcep, ack, {}))
        boost::asio::co_spawn(strand_, [sctp, s = message.stream, ack]() -> boost::asio::awaitable<void> {
          co_await sctp->send(s, ppid_dcep, ack, {});
        }, boost::asio::detached);
      channel->opened();
      // The handler runs to its end before delivery starts, so it can install its own callbacks
      // before the first message reaches them.
      boost::asio::co_spawn(strand_, [channel, handler]() -> boost::asio::awaitable<void> {
        if (handler) {
          // An exception from the handler is swallowed so that the delivery loop below still
          // starts.
          try {
            co_await handler(std::make_shared<DataChannel>(channel));
          } catch (...) {
          }
        }
        channel->release_delivery();
        // Releasing queued the open handler on this strand; step behind it so that the channel
        // is seen open before its first message is delivered.
        co_await boost::asio::post(channel->executor, boost::asio::use_awaitable);
        co_await channel->deliver_loop();
      }, boost::asio::detached);
    } else if (channel && is_dcep_ack(message.data)) {
      channel->opened();
    }
    return;
  }
  // Data for a stream without a channel, for example after its reset, is still reported as
  // consumed before it is dropped.
  if (!channel) {
    sctp->consumed(message.data.size());
    return;
  }
  switch (message.ppid) {
    case ppid_string:
    case ppid_binary:
    case ppid_string_empty:
    case ppid_binary_empty:
      channel->opened();  // data before the ACK means the peer has the channel open
      channel->received(std::move(message));
      break;
    default: sctp->consumed(message.data.size()); break;
  }
}

void PeerConnectionCore::on_stream_reset(uint16_t stream) {
  std::shared_ptr<DataChannelCore> channel;
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(stream);
    // A second reset of the same stream ends here, because the first one removed the entry.
    if (it == channels_.end()) return;
    channel = it->second;
    channels_.erase(it);
    sctp = sctp_;
  }
  bool answer;
  {
    std::lock_guard lock(channel->mutex);
    // Closing takes a reset in both directions. If we reset first, this is the peer's reply and
    // must not be answered again; otherwise the peer began and we owe the reset. Test and set
    // share one lock so that the answer is given once.
    answer = !channel->reset_sent;
    channel->reset_sent = true;
  }
  if (answer && sctp) sctp->reset_stream(stream);
  channel->closed();
}

}  // namespace rtc::internal
