/*
 * Runs one data channel from connecting to closed and passes messages between the caller's
 * handlers and the SCTP transport. DataChannel forwards to a shared DataChannelCore, whose mutex
 * guards the handlers, queue and stream id. received() queues messages and wakes deliver_loop(),
 * which awaits the message handler for one at a time and then reports the bytes to the transport
 * as consumed. Open and close handlers are posted to the executor, so they do not run under the
 * mutex. A channel opened by the peer holds back its open event and messages until
 * release_delivery().
 */
#include "rtc/data_channel.h"

#include "data_channel_core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <stdexcept>

namespace rtc {

const char* to_string(DataChannelState state) {
  switch (state) {
    case DataChannelState::connecting: return "connecting";
    case DataChannelState::open: return "open";
    case DataChannelState::closing: return "closing";
    case DataChannelState::closed: return "closed";
  }
  return "closed";
}

namespace internal {

DataChannelCore::DataChannelCore(boost::asio::any_io_executor executor, std::string label, std::string protocol,
                                 SctpReliability reliability, bool opened_by_peer)
    : executor(executor),
      label(std::move(label)),
      protocol(std::move(protocol)),
      reliability(reliability),
      opened_by_peer(opened_by_peer),
      delivery_held(opened_by_peer) {}

void DataChannelCore::attach(std::weak_ptr<SctpTransport> transport, uint16_t id, size_t max_size) {
  std::lock_guard lock(mutex);
  sctp = std::move(transport);
  stream = id;
  remote_max_message_size = max_size;
}

void DataChannelCore::set_remote_max_message_size(size_t size) {
  std::lock_guard lock(mutex);
  remote_max_message_size = size;
}

// Needs the mutex held. It is called wherever the last missing condition can come true, so the
// channel may open, the hold may end and the handler may be set in any order; open_fired limits it
// to one call per registered handler.
void DataChannelCore::fire_open_locked(std::unique_lock<std::mutex>& lock) {
  if (open_fired || delivery_held || !on_open || state != DataChannelState::open) return;
  open_fired = true;
  boost::asio::post(executor, on_open);
}

void DataChannelCore::opened() {
  std::unique_lock lock(mutex);
  DataChannelState expected = DataChannelState::connecting;
  // Only a connecting channel can open, so an ACK that arrives after close() leaves the closing
  // state alone.
  if (!state.compare_exchange_strong(expected, DataChannelState::open)) return;
  fire_open_locked(lock);
}

void DataChannelCore::release_delivery() {
  std::unique_lock lock(mutex);
  delivery_held = false;
  fire_open_locked(lock);
  lock.unlock();
  wake.notify_all();
}

void DataChannelCore::received(SctpMessage message) {
  {
    std::lock_guard lock(mutex);
    if (state == DataChannelState::closed) {
      // deliver_loop() takes nothing more from a closed channel, so the bytes are reported here
      // instead.
      if (auto transport = sctp.lock()) transport->consumed(message.data.size());
      return;
    }
    queue.push_back(std::move(message));
  }
  wake.notify_all();
}

void DataChannelCore::closed() {
  std::vector<SctpMessage> dropped;
  {
    std::lock_guard lock(mutex);
    if (state.exchange(DataChannelState::closed) == DataChannelState::closed && close_fired) return;
    // Moved out so that their bytes can be reported after the mutex is released.
    for (auto& m : queue) dropped.push_back(std::move(m));
    queue.clear();
    if (!close_fired && on_close) {
      close_fired = true;
      boost::asio::post(executor, on_close);
    }
    // Handlers may hold the channel; dropping them here breaks that cycle.
    on_open = nullptr;
    on_message = nullptr;
    on_close = nullptr;
  }
  if (auto transport = sctp.lock())
    for (auto& m : dropped) transport->consumed(m.data.size());
  wake.notify_all();
}

void DataChannelCore::set_open_handler(std::function<void()> handler) {
  std::unique_lock lock(mutex);
  on_open = std::move(handler);
  open_fired = false;  // a handler registered on an open channel runs at once
  fire_open_locked(lock);
}

void DataChannelCore::set_message_handler(std::function<boost::asio::awaitable<void>(DataChannelMessage)> handler) {
  {
    std::lock_guard lock(mutex);
    on_message = std::move(handler);
  }
  wake.notify_all();
}

void DataChannelCore::set_close_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex);
  on_close = std::move(handler);
  // A handler set after the channel closed still runs, unless a close handler was already posted.
  if (state == DataChannelState::closed && !close_fired && on_close) {
    close_fired = true;
    boost::asio::post(executor, on_close);
  }
}

// Runs until the state is closed, so messages that arrive while closing can still be delivered.
// self keeps the core alive across the awaits.
boost::asio::awaitable<void> DataChannelCore::deliver_loop() {
  auto self = shared_from_this();
  for (;;) {
    // Taken before the queue is checked, so a notify_all() between the check and the wait is not
    // lost.
    auto ticket = wake.prepare(executor);
    std::optional<SctpMessage> message;
    std::function<boost::asio::awaitable<void>(DataChannelMessage)> handler;
    {
      std::lock_guard lock(mutex);
      if (state == DataChannelState::closed) co_return;
      if (!delivery_held && on_message && !queue.empty()) {
        message = std::move(queue.front());
        queue.pop_front();
        // A copy, so that set_message_handler() or closed() can replace on_message while this call
        // is suspended.
        handler = on_message;
      }
    }
    if (!message) {
      co_await ticket.wait();
      continue;
    }
    // Read before the data is moved out below.
    size_t size = message->data.size();
    DataChannelMessage delivered;
    delivered.is_string = message->ppid == ppid_string || message->ppid == ppid_string_empty;
    // An empty message travels as one filler byte under its own ppid, so that byte is left out
    // here.
    if (message->ppid != ppid_string_empty && message->ppid != ppid_binary_empty) delivered.data = std::move(message->data);
    try {
      co_await handler(std::move(delivered));
    } catch (...) {
      // A failing handler loses its own message only.
    }
    // Reported once the handler has ended, even if it threw; a slow handler thus delays the
    // report.
    if (auto transport = sctp.lock()) transport->consumed(size);
  }
}

// The mutex is released before the co_await: a suspended send that held it would block received()
// and close().
boost::asio::awaitable<void> DataChannelCore::send(uint32_t ppid, uint32_t empty_ppid, std::span<const uint8_t> data) {
  std::shared_ptr<SctpTransport> transport;
  uint16_t id = 0;
  size_t limit = 0;
  {
    std::lock_guard lock(mutex);
    if (state != DataChannelState::open) throw std::runtime_error("data channel \"" + label + "\" is not open");
    transport = sctp.lock();
    id = stream.value_or(0);
    limit = remote_max_message_size;
  }
  if (!transport) throw std::runtime_error("data channel \"" + label + "\" is not open");
  // A message exactly at the limit passes: with the default of 65536, a size of 65536 is sent and
  // 65537 throws.
  if (data.size() > limit)
    throw std::runtime_error("message of " + std::to_string(data.size()) + " bytes is larger than the peer's limit of " +
                             std::to_string(limit) + " bytes");
  static const uint8_t kEmpty[1] = {0};
  if (data.empty()) co_await transport->send(id, empty_ppid, kEmpty, reliability);
  else co_await transport->send(id, ppid, data, reliability);
}

// With a stream id and a reset_stream hook the channel stays in closing until closed() is called;
// if either is absent it closes at once. Calls on a closing or closed channel do nothing.
void DataChannelCore::close() {
  std::optional<uint16_t> id;
  std::function<void(uint16_t)> reset;
  {
    std::lock_guard lock(mutex);
    DataChannelState current = state;
    if (current == DataChannelState::closing || current == DataChannelState::closed) return;
    if (current == DataChannelState::connecting && !stream) {
      // Never negotiated: nothing to tell the peer.
    } else {
      state = DataChannelState::closing;
      id = stream;
      reset = reset_stream;
      reset_sent = true;
    }
  }
  // Called without the mutex, because closed() locks it and it is not recursive.
  if (id && reset) reset(*id);
  else closed();
}

}  // namespace internal

DataChannel::DataChannel(std::shared_ptr<internal::DataChannelCore> core) : core_(std::move(core)) {}
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return core_->label; }
std::string DataChannel::protocol() const { return core_->protocol; }
std::optional<uint16_t> DataChannel::id() const {
  std::lock_guard lock(core_->mutex);
  return core_->stream;
}
bool DataChannel::ordered() const { return core_->reliability.ordered; }
bool DataChannel::reliable() const {
  // Reliable means that neither limit is set; ordering plays no part.
  return !core_->reliability.max_retransmits && !core_->reliability.max_packet_life_time_ms;
}
DataChannelState DataChannel::ready_state() const { return core_->state; }
size_t DataChannel::max_message_size() const {
  std::lock_guard lock(core_->mutex);
  return core_->remote_max_message_size;
}
void DataChannel::on_open(std::function<void()> handler) { core_->set_open_handler(std::move(handler)); }
void DataChannel::on_message(std::function<boost::asio::awaitable<void>(DataChannelMessage)> handler) {
  core_->set_message_handler(std::move(handler));
}
void DataChannel::on_close(std::function<void()> handler) { core_->set_close_handler(std::move(handler)); }

boost::asio::awaitable<void> DataChannel::send(std::string_view text) {
  // A local copy keeps the core alive while the send is suspended, even if this DataChannel is
  // destroyed.
  auto core = core_;
  co_await core->send(internal::ppid_string, internal::ppid_string_empty,
                      {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

boost::asio::awaitable<void> DataChannel::send(std::span<const uint8_t> binary) {
  auto core = core_;
  co_await core->send(internal::ppid_binary, internal::ppid_binary_empty, binary);
}

void DataChannel::close() { core_->close(); }

}  // namespace rtc
