/*
 * Carries whole messages over one SCTP association, with usrsctp running the protocol and DTLS
 * moving its packets. Packets leave through SctpGlue::output and enter through incoming; usrsctp
 * then signals an upcall, which wakes waiting senders or posts a read to the executor.
 * read_available reassembles messages and notifications and releases mutex_ before it calls
 * upwards. Reads, sends and stop hold mutex_ while they use the socket. A transport must come from
 * create before start is called, because usrsctp knows it only by its registry id.
 */
#include "sctp_transport.h"

#include <usrsctp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace rtc::internal {

namespace {

constexpr size_t kReceiveBudget = 1 << 20;   // bytes handed upwards and not yet consumed
constexpr int kSocketBuffer = 1 << 20;
constexpr uint16_t kStreams = 1024;
constexpr uint32_t kPathMtu = 1200;
constexpr uint32_t kHeartbeatIntervalMs = 1000;

}  // namespace

// usrsctp is one instance per process: its output and upcall callbacks find the transport
// they belong to through this registry, which holds no strong reference.
struct SctpGlue {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>> transports;
  // Starts at 1, so the 0 of a transport that was not registered matches no entry. Ids count
  // upwards and are not handed out again after remove, so a late callback cannot reach a newer
  // transport.
  uintptr_t next_id = 1;

  static SctpGlue& instance() {
    // The static initialiser runs once even under concurrent first calls, so usrsctp is set up
    // before any id is given out. The object is not deleted and stays valid for callbacks during
    // process exit.
    static SctpGlue* glue = [] {
      usrsctp_init(0, &SctpGlue::output, nullptr);
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      // These times are in milliseconds and apply to the whole process: the retransmission timeout
      // starts at 1 s and stays between 200 ms and 10 s.
      usrsctp_sysctl_set_sctp_rto_initial_default(1000);
      usrsctp_sysctl_set_sctp_rto_min_default(200);
      usrsctp_sysctl_set_sctp_rto_max_default(10000);
      usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
      usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
      usrsctp_sysctl_set_sctp_max_chunks_on_queue(16 * 1024);
      return new SctpGlue;
    }();
    return *glue;
  }

  uintptr_t add(const std::shared_ptr<SctpTransport>& transport) {
    std::lock_guard lock(mutex);
    uintptr_t id = next_id++;
    transports[id] = transport;
    return id;
  }
  void remove(uintptr_t id) {
    std::lock_guard lock(mutex);
    transports.erase(id);
  }
  // The strong reference keeps the transport alive for the length of the callback; an expired
  // entry gives null just like a missing one.
  std::shared_ptr<SctpTransport> find(uintptr_t id) {
    std::lock_guard lock(mutex);
    auto it = transports.find(id);
    return it == transports.end() ? nullptr : it->second.lock();
  }

  // The address is the registry id that start bound as sconn_addr, carried in a pointer and not to
  // be dereferenced.
  static int output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
    auto transport = instance().find(reinterpret_cast<uintptr_t>(address));
    if (!transport) return -1;
    transport->dtls_->send({static_cast<const uint8_t*>(buffer), length});
    return 0;
  }

  static void upcall(struct socket* socket, void* arg, int) {
    auto transport = instance().find(reinterpret_cast<uintptr_t>(arg));
    if (transport) transport->on_upcall(usrsctp_get_events(socket));
  }
};

std::shared_ptr<SctpTransport> SctpTransport::create(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<DtlsTransport> dtls, uint16_t local_port,
                                                     uint16_t remote_port, size_t max_message_size,
                                                     Callbacks callbacks) {
  auto transport = std::make_shared<SctpTransport>(executor, std::move(dtls), local_port, remote_port,
                                                   max_message_size, std::move(callbacks));
  // Registration needs the shared_ptr, so it cannot happen in the constructor. start passes this
  // id to usrsctp as address and upcall argument.
  transport->id_ = SctpGlue::instance().add(transport);
  return transport;
}

// Opens nothing yet. A single read takes at most 64 KiB, so longer messages reach read_available
// in pieces.
SctpTransport::SctpTransport(boost::asio::any_io_executor executor, std::shared_ptr<DtlsTransport> dtls,
                             uint16_t local_port, uint16_t remote_port, size_t max_message_size, Callbacks callbacks)
    : executor_(executor),
      dtls_(std::move(dtls)),
      local_port_(local_port),
      remote_port_(remote_port),
      max_message_size_(max_message_size),
      callbacks_(std::move(callbacks)),
      receive_buffer_(1 << 16) {}

SctpTransport::~SctpTransport() { stop(); }

// A second call, or one after stop, does nothing. The options are set before connecting because
// the stream counts are negotiated in the handshake.
void SctpTransport::start() {
  std::lock_guard lock(mutex_);
  if (socket_ || stopped_) return;
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!socket_) {
    set_state(SctpState::failed);
    return;
  }
  usrsctp_set_non_blocking(socket_, 1);
  usrsctp_set_upcall(socket_, &SctpGlue::upcall, reinterpret_cast<void*>(id_));

  linger abortive{1, 0};
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  int buffer = kSocketBuffer;
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  int on = 1;
  // Makes usrsctp_recvv fill in sctp_rcvinfo, from which read_available takes the stream and ppid.
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  // Without the association event the state would never become connected, and without the reset
  // event stream_reset would never be called.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  sctp_paddrparams params{};
  // Path MTU discovery is off, so the fixed kPathMtu applies; heartbeats go out every second on an
  // idle path.
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = kPathMtu;
  params.spp_hbinterval = kHeartbeatIntervalMs;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port_);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    set_state(SctpState::failed);
    return;
  }
  // Both ends use the same id as address, since the DTLS connection already fixes the peer; only
  // the port differs.
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_);
  // Set before connecting, so that a read which finds no association yet meets the connecting
  // state and is not taken for a failure.
  set_state(SctpState::connecting);
  // The socket is non-blocking, so EINPROGRESS is the normal result; the outcome arrives later as
  // an association event.
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS)
    set_state(SctpState::failed);
}

void SctpTransport::incoming(std::span<const uint8_t> packet) {
  if (stopped_ || !socket_) return;
  // The id selects the socket that start bound to this address.
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

// Can run on a thread of usrsctp, so reading is left to the executor. The exchange keeps at most
// one read posted, however many upcalls arrive.
void SctpTransport::on_upcall(int events) {
  if (events & SCTP_EVENT_WRITE) writable_.notify_all();
  if ((events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) && !read_scheduled_.exchange(true)) {
    boost::asio::post(executor_, [self = weak_from_this()] {
      if (auto me = self.lock()) {
        // Cleared before reading, so that data arriving during the read can schedule another pass
        // and is not left behind.
        me->read_scheduled_ = false;
        me->read_available();
      }
    });
  }
}

void SctpTransport::read_available() {
  std::unique_lock lock(mutex_);
  // The budget is checked before each read, so one message may overshoot it. Data left in usrsctp
  // then shrinks the window offered to the peer.
  while (!stopped_ && socket_ && buffered_ < kReceiveBudget) {
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_length = sizeof from;
    ssize_t n = usrsctp_recvv(socket_, receive_buffer_.data(), receive_buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                              &from_length, &info, &info_length, &info_type, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      if (errno == ENOTCONN && state_ == SctpState::connecting) break;
      // set_state calls upwards, and the callback may enter methods that take the non-recursive
      // mutex_.
      lock.unlock();
      set_state(SctpState::failed);
      return;
    }
    if (n == 0) {
      lock.unlock();
      set_state(SctpState::closed);
      return;
    }
    const uint8_t* data = receive_buffer_.data();
    if (flags & MSG_NOTIFICATION) {
      // A notification may come in pieces too; it is handled once MSG_EOR marks its last one.
      partial_notification_.insert(partial_notification_.end(), data, data + n);
      if (flags & MSG_EOR) {
        std::vector<uint8_t> notification;
        notification.swap(partial_notification_);
        lock.unlock();
        handle_notification(notification.data(), notification.size());
        lock.lock();
      }
      continue;
    }
    if (!partial_oversized_) {
      // With a limit of 10, pieces of 6 and 6 bytes exceed it at the second. The flag then skips
      // the remaining pieces up to MSG_EOR, so that the tail is not delivered as a message.
      if (partial_.size() + n > max_message_size_) {
        partial_oversized_ = true;  // larger than we announced: dropped whole
        partial_.clear();
      } else {
        partial_.insert(partial_.end(), data, data + n);
      }
    }
    if (!(flags & MSG_EOR)) continue;
    bool oversized = partial_oversized_;
    partial_oversized_ = false;
    if (oversized) continue;
    SctpMessage message;
    message.stream = info.rcv_sid;
    message.ppid = ntohl(info.rcv_ppid);
    message.data.swap(partial_);
    // The extra 1 makes empty messages count against the budget too; consumed subtracts the same
    // amount.
    buffered_ += message.data.size() + 1;
    lock.unlock();
    if (callbacks_.message) callbacks_.message(std::move(message));
    lock.lock();
  }
}

// Must be called once per delivered message with its data size, or the budget drifts. Only the
// call that crosses the budget restarts reading: from 1048600, giving back 99 bytes leaves
// 1048500, below 1048576.
void SctpTransport::consumed(size_t bytes) {
  size_t before = buffered_.fetch_sub(bytes + 1);
  if (before >= kReceiveBudget && before - (bytes + 1) < kReceiveBudget && !read_scheduled_.exchange(true)) {
    boost::asio::post(executor_, [self = weak_from_this()] {
      if (auto me = self.lock()) {
        me->read_scheduled_ = false;
        me->read_available();
      }
    });
  }
}

void SctpTransport::handle_notification(const uint8_t* data, size_t length) {
  // The type, flags and length shared by all notifications take 8 bytes; the cases check their own
  // full size.
  if (length < 8) return;
  const auto* notification = reinterpret_cast<const sctp_notification*>(data);
  switch (notification->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (length < sizeof(sctp_assoc_change)) return;
      const auto& change = notification->sn_assoc_change;
      if (change.sac_state == SCTP_COMM_UP) set_state(SctpState::connected);
      else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_CANT_STR_ASSOC) set_state(SctpState::failed);
      else if (change.sac_state == SCTP_SHUTDOWN_COMP) set_state(SctpState::closed);
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& reset = notification->sn_strreset_event;
      if (length < sizeof(sctp_stream_reset_event)) return;
      if (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      // Only resets of the peer's outgoing streams go upwards; the completion of our own reset is
      // ignored.
      if (!(reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      // The stream ids follow the fixed part, two bytes each: 4 extra bytes mean 2 streams.
      size_t count = (reset.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i)
        if (callbacks_.stream_reset) callbacks_.stream_reset(reset.strreset_stream_list[i]);
      break;
    }
    default: break;
  }
}

// closed and failed are final: a later change is put back and not reported. Setting the current
// state again is not reported either.
void SctpTransport::set_state(SctpState state) {
  SctpState old = state_.exchange(state);
  if (old == state || old == SctpState::closed || old == SctpState::failed) {
    if (old == SctpState::closed || old == SctpState::failed) state_ = old;
    return;
  }
  // Waiting senders wake, try again and get ENOTCONN instead of sitting out their timeout.
  if (state == SctpState::closed || state == SctpState::failed) writable_.notify_all();
  if (callbacks_.state && !stopped_) callbacks_.state(state);
}

// Returns 0 or an errno value. ENOTCONN also covers a transport that is stopped or still
// connecting.
int SctpTransport::send_raw(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, SctpReliability reliability) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (reliability.ordered ? 0 : SCTP_UNORDERED);
  // When both limits are set, the retransmission count wins; with neither, delivery is fully
  // reliable.
  if (reliability.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *reliability.max_retransmits;
  } else if (reliability.max_packet_life_time_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *reliability.max_packet_life_time_ms;
  }
  std::lock_guard lock(mutex_);
  if (stopped_ || !socket_ || state_ != SctpState::connected) return ENOTCONN;
  ssize_t sent = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  return sent < 0 ? errno : 0;
}

bool SctpTransport::try_send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, SctpReliability reliability) {
  return send_raw(stream, ppid, data, reliability) == 0;
}

boost::asio::awaitable<void> SctpTransport::send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                                                 SctpReliability reliability) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Taken before the attempt, so that a wake-up between a full buffer and the wait is not lost.
    // The caller's data must stay valid until the coroutine ends, as each round sends it again.
    auto ticket = writable_.prepare(executor);
    int error = send_raw(stream, ppid, data, reliability);
    if (error == 0) co_return;
    if (error == ENOTCONN) throw std::runtime_error("the SCTP association is not connected");
    if (error != EWOULDBLOCK && error != EAGAIN)
      throw std::runtime_error(std::string("SCTP send failed: ") + std::strerror(error));
    // Woken when usrsctp frees buffer space; the limit only guards against a missed upcall.
    co_await ticket.wait_for(std::chrono::milliseconds(200));
  }
}

void SctpTransport::reset_stream(uint16_t stream) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !socket_ || state_ != SctpState::connected) return;
  // The struct ends in a variable list of stream ids, so room for one id is added behind it.
  std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, static_cast<socklen_t>(buffer.size()));
}

void SctpTransport::stop() {
  // The first caller does the work; the destructor's call after an explicit stop returns here.
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    if (socket_) {
      // The upcall goes first, so closing triggers none. The registry entry goes last, because the
      // ABORT leaves through output, which looks this transport up by its id.
      usrsctp_set_upcall(socket_, nullptr, nullptr);
      usrsctp_close(socket_);  // linger 0: ABORT tells the peer at once
      socket_ = nullptr;
      usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    }
  }
  SctpGlue::instance().remove(id_);
  // Bypasses set_state, so the state callback does not hear of a local stop.
  SctpState old = state_.exchange(SctpState::closed);
  (void)old;
  writable_.notify_all();
}

}  // namespace rtc::internal
