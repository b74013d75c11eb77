/*
 * Drives one peer connection from SDP exchange to teardown. Once both descriptions are set, the
 * ICE, DTLS, SCTP and media transports are brought up in turn, each started by the state callback
 * of the one below. Those callbacks record flags under mutex_, and update_state() folds the flags
 * into the one public state. Code that holds mutex_ posts handlers and teardown to the strand
 * instead of running them, because they may take the lock again. init() must follow construction,
 * and one offer/answer round is all a connection gets. PeerConnection is the caller's handle: it
 * forwards to the shared core and closes it when destroyed.
 */
#include "rtc/peer_connection.h"

#include "dcep.h"
#include "peer_connection_core.h"
#include "internal/ascii.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace rtc {

const char* to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  // Reached only by a value that is none of the enumerators above.
  return "closed";
}

namespace internal {

namespace {

// 256 KiB, given to the SCTP transport when it is created.
constexpr size_t kLocalMaxMessageSize = 262144;

// The steady clock, so that a change of the wall clock cannot look like silence from the peer. In
// last_receive_ns_ the value 0 stands for "nothing received yet".
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a remote description says about the transport. When every m-line is rejected the defaults
// stay: an empty ufrag, which keeps set_remote_description() from configuring ICE, and no
// fingerprint, without which no DTLS transport is made.
struct RemoteTransport {
  std::string ufrag, pwd;
  std::vector<std::string> candidates;
  std::optional<Fingerprint> fingerprint;
  std::string setup = "actpass";
};

// ICE credentials, candidates, fingerprint and DTLS role of the peer, from its first usable
// m-line (everything is bundled on one transport) or the session level.
RemoteTransport remote_transport(const sdp::Session& session) {
  RemoteTransport result;
  const sdp::Media* first = nullptr;
  for (const auto& m : session.media)
    if (m.port != 0) {
      // Port 0 marks a rejected m-line, whose attributes describe no transport.
      first = &m;
      break;
    }
  if (!first) return result;
  result.ufrag = session.attribute(*first, "ice-ufrag").value_or("");
  result.pwd = session.attribute(*first, "ice-pwd").value_or("");
  if (result.ufrag.empty() || result.pwd.empty()) throw std::invalid_argument("invalid SDP: no ICE credentials");
  auto fingerprint = session.attribute(*first, "fingerprint");
  if (!fingerprint) throw std::invalid_argument("invalid SDP: no DTLS fingerprint");
  try {
    result.fingerprint = Fingerprint::parse(*fingerprint);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("invalid SDP: ") + e.what());
  }
  const auto& algorithm = result.fingerprint->algorithm;
  // Refused while the description is being read, before set_remote_description() has changed
  // anything, rather than later in the handshake.
  if (algorithm != "sha-1" && algorithm != "sha-224" && algorithm != "sha-256" && algorithm != "sha-384" &&
      algorithm != "sha-512")
    throw std::invalid_argument("invalid SDP: unknown fingerprint algorithm " + result.fingerprint->algorithm);
  // Lowercased because the role is later chosen by an exact comparison with "passive".
  result.setup = ascii_lowercase(session.attribute(*first, "setup").value_or("actpass"));
  // Candidates are taken from every m-line, not just the first, and bundled m-lines may repeat
  // them. The first occurrence keeps its place: m-lines listing A, B and then B, C give A, B, C.
  std::vector<std::string> seen;
  for (const auto& m : session.media)
    for (const auto& value : m.attributes_named("candidate")) {
      std::string line = "a=candidate:" + value;
      if (std::find(seen.begin(), seen.end(), line) == seen.end()) seen.push_back(line);
    }
  result.candidates = std::move(seen);
  return result;
}

}  // namespace

// Creates no transport yet: their callbacks need weak_from_this(), which works only once a
// shared_ptr owns the core, so that part is left to init(). A null media engine is replaced by a
// default one, while a null registry is passed on as it is.
PeerConnectionCore::PeerConnectionCore(boost::asio::any_io_executor executor, Configuration configuration,
                                       std::shared_ptr<MediaEngine> media_engine,
                                       std::shared_ptr<InterceptorRegistry> registry)
    : strand_(boost::asio::make_strand(executor)),
      configuration_(std::move(configuration)),
      media_engine_(media_engine ? std::move(media_engine) : std::make_shared<MediaEngine>()),
      registry_(std::move(registry)),
      certificate_(Certificate::generate()) {
  RAND_bytes(reinterpret_cast<unsigned char*>(&session_id_), sizeof session_id_);
  // Clears the top bit, so the id also fits a signed 64-bit integer.
  session_id_ &= 0x7fffffffffffffffULL;
}

// Does nothing if the connection was closed before. By now weak_from_this() yields an expired
// pointer, so work posted to the strand from here finds no core and returns; a posted state
// handler holds its own copy and still runs.
PeerConnectionCore::~PeerConnectionCore() { close_now(); }

// Call once, after a shared_ptr owns the core and before any other use. The callbacks hold the
// core weakly: it owns the transports, so a strong pointer in them would form a cycle and neither
// side would ever be freed.
void PeerConnectionCore::init() {
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  IceTransport::Callbacks callbacks;
  callbacks.datagram = [weak](std::span<const uint8_t> datagram) {
    auto self = weak.lock();
    if (!self) return;
    // Every datagram delivered here counts as a sign of life for the supervision, even one that
    // arrives before there is a DTLS transport and is then dropped.
    self->last_receive_ns_ = now_ns();
    if (auto dtls = self->dtls_transport()) dtls->incoming(datagram);
  };
  callbacks.state = [weak](IceState state) {
    if (auto self = weak.lock()) self->on_ice_state(state);
  };
  callbacks.gathering_done = [weak] {
    if (auto self = weak.lock()) self->gathering_waiters_.notify_all();
  };
  ice_ = std::make_shared<IceTransport>(configuration_, std::move(callbacks));

  uint8_t id_bytes[8];
  RAND_bytes(id_bytes, sizeof id_bytes);
  std::string id = "pc-";
  // Two hex digits per byte, high half first: 0xA7 becomes "a7", and the eight bytes make 16
  // digits.
  for (uint8_t b : id_bytes) {
    id += "0123456789abcdef"[b >> 4];
    id += "0123456789abcdef"[b & 15];
  }
  media_ = std::make_shared<MediaTransport>(strand_, std::move(id), registry_, configuration_.drop_rtp_packet);
  media_->init();
  std::weak_ptr<MediaTransport> media = media_;
  srtp_receiver_ = [media](std::span<const uint8_t> packet) {
    if (auto m = media.lock()) m->incoming(packet);
  };
}

// Draws random values until one is neither 0 nor the SSRC of a registered video sender. The result
// is not reserved: it counts as taken only after add_local_video_sender().
uint32_t PeerConnectionCore::new_local_ssrc() {
  std::lock_guard lock(mutex_);
  for (;;) {
    uint32_t ssrc = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&ssrc), sizeof ssrc);
    if (ssrc == 0) continue;
    if (std::none_of(video_senders_.begin(), video_senders_.end(), [&](const auto& s) { return s.ssrc == ssrc; }))
      return ssrc;
  }
}

// Null until start_transports_locked() has made it. The copy keeps the transport alive while the
// caller uses it without the lock.
std::shared_ptr<DtlsTransport> PeerConnectionCore::dtls_transport() const {
  std::lock_guard lock(mutex_);
  return dtls_;
}

void PeerConnectionCore::set_srtp_receiver(std::function<void(std::span<const uint8_t>)> receiver) {
  std::lock_guard lock(mutex_);
  srtp_receiver_ = std::move(receiver);
}

void PeerConnectionCore::add_local_video_sender(LocalVideoSender sender) {
  std::lock_guard lock(mutex_);
  video_senders_.push_back(std::move(sender));
}

std::vector<NegotiatedMedia> PeerConnectionCore::negotiated_media() const {
  std::lock_guard lock(mutex_);
  return negotiated_;
}

SessionDescription PeerConnectionCore::create_offer() {
  if (closed_) throw std::runtime_error("the peer connection is closed");
  std::lock_guard lock(mutex_);
  if (remote_) throw std::runtime_error("renegotiation is not supported");
  return SessionDescription(SdpType::offer, build_offer());
}

SessionDescription PeerConnectionCore::create_answer() {
  if (closed_) throw std::runtime_error("the peer connection is closed");
  std::lock_guard lock(mutex_);
  if (!remote_ || remote_->type() != SdpType::offer) throw std::runtime_error("no remote offer to answer");
  return SessionDescription(SdpType::answer, build_answer(remote_->session()));
}

// Checks and records under mutex_, then acts on ICE and DTLS after releasing it, because their
// state callbacks lock the same mutex. Setting an answer settles the DTLS role and creates the
// transport; setting an offer only records it and makes this side the controlling ICE agent.
void PeerConnectionCore::set_local_description(const SessionDescription& description) {
  if (closed_) throw std::runtime_error("the peer connection is closed");
  bool gather = false, controlling = false, start_dtls = false;
  {
    std::lock_guard lock(mutex_);
    if (local_) throw std::runtime_error("renegotiation is not supported");
    if (description.type() == SdpType::offer) {
      if (remote_) throw std::runtime_error("an offer cannot follow the remote offer");
      controlling = true;
    } else {
      if (!remote_ || remote_->type() != SdpType::offer) throw std::runtime_error("no remote offer to answer");
      // Comes before local_ is assigned, so if it throws, the local description is still unset. In
      // both directions the offer is the first argument and the answer the second; the flag is
      // true when the offer is ours.
      negotiate(remote_->session(), description.session(), false);
      std::string setup = "active";
      for (const auto& m : description.session().media)
        if (m.port != 0) {
          setup = description.session().attribute(m, "setup").value_or("active");
          break;
        }
      // Our own answer names our role: "passive" waits for the handshake as the server, while
      // "active" or no attribute makes us the client that opens it.
      dtls_role_ = setup == "passive" ? DtlsRole::server : DtlsRole::client;
      start_transports_locked();
      start_connect_deadline_locked();
      // ICE may have connected before the DTLS transport existed, in which case on_ice_state() had
      // nothing to start. Both sides use mutex_: either the connected state is seen here, or
      // on_ice_state() comes later and finds dtls_.
      start_dtls = ice_state_ == IceState::connected;
    }
    local_ = description.session();
    local_type_ = description.type();
    gather = !gathering_started_;
    gathering_started_ = true;
  }
  // The role is set before gathering begins.
  if (controlling) ice_->set_controlling(true);
  if (start_dtls)
    if (auto dtls = dtls_transport()) dtls->start();
  if (gather) ice_->gather();
}

void PeerConnectionCore::set_remote_description(const SessionDescription& description) {
  if (closed_) throw std::runtime_error("the peer connection is closed");
  // Parsed before the lock and before any change, so a description without credentials or with a
  // bad fingerprint throws and leaves the connection as it was.
  RemoteTransport transport = remote_transport(description.session());
  bool start_dtls = false;
  {
    std::lock_guard lock(mutex_);
    if (remote_) throw std::runtime_error("renegotiation is not supported");
    if (description.type() == SdpType::offer) {
      if (local_) throw std::runtime_error("an offer cannot follow the local offer");
    } else {
      if (!local_ || local_type_ != SdpType::offer) throw std::runtime_error("no local offer for this answer");
      // Both exception types, which the standard string-to-number conversions also throw, reach
      // the caller as one invalid_argument with a uniform message.
      try {
        negotiate(*local_, description.session(), true);
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid SDP: malformed media attributes");
      } catch (const std::out_of_range&) {
        throw std::invalid_argument("invalid SDP: malformed media attributes");
      }
      // Here the peer's answer names the peer's role, so ours is the opposite: its "passive" makes
      // us the client, anything else makes us the server.
      dtls_role_ = transport.setup == "passive" ? DtlsRole::client : DtlsRole::server;
    }
    remote_fingerprint_ = transport.fingerprint;
    remote_ = description;
    // For a remote offer the deadline waits until our answer is set, as the application may take
    // its time to produce one.
    if (description.type() == SdpType::answer) start_connect_deadline_locked();
    if (description.type() == SdpType::answer && transport.fingerprint) {
      start_transports_locked();
      start_dtls = ice_state_ == IceState::connected;
    }
  }
  if (description.type() == SdpType::offer) ice_->set_controlling(false);
  // Follows the choice of the controlling role above. An empty ufrag means the description had no
  // usable m-line, so there is no peer to check against.
  if (!transport.ufrag.empty()) ice_->set_remote(transport.ufrag, transport.pwd, transport.candidates);
  if (start_dtls)
    if (auto dtls = dtls_transport()) dtls->start();
}

// Needs mutex_ held. Does nothing until both the role and the peer's fingerprint are known, or if
// the transport already exists. It only creates the transport; the caller starts it after
// unlocking, once ICE is connected.
void PeerConnectionCore::start_transports_locked() {
  if (dtls_ || !remote_fingerprint_ || !dtls_role_) return;
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  DtlsTransport::Callbacks callbacks;
  callbacks.state = [weak](DtlsState state, const std::string& reason) {
    if (auto self = weak.lock()) self->on_dtls_state(state, reason);
  };
  callbacks.application_data = [weak](std::span<const uint8_t> data) {
    auto self = weak.lock();
    if (!self) return;
    // The pointer is copied under the lock and used outside it, since handling the data can lead
    // to callbacks that lock mutex_. Data that arrives before the SCTP transport exists is
    // dropped.
    std::shared_ptr<SctpTransport> sctp;
    {
      std::lock_guard lock(self->mutex_);
      sctp = self->sctp_;
    }
    if (sctp) sctp->incoming(data);
  };
  callbacks.srtp = [weak](std::span<const uint8_t> packet) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(std::span<const uint8_t>)> receiver;
    {
      std::lock_guard lock(self->mutex_);
      receiver = self->srtp_receiver_;
    }
    if (receiver) receiver(packet);
  };
  dtls_ = std::make_shared<DtlsTransport>(strand_, ice_, certificate_, *dtls_role_, *remote_fingerprint_, std::move(callbacks));
}

void PeerConnectionCore::on_ice_state(IceState state) {
  std::shared_ptr<DtlsTransport> dtls;
  {
    std::lock_guard lock(mutex_);
    // A failed ICE transport stays failed: a later state is ignored.
    if (ice_state_ == IceState::failed) return;
    ice_state_ = state;
    if (state == IceState::connected) {
      dtls = dtls_;
      // Starts the silence clock if no datagram has come yet. Left at 0, the silence would be
      // measured from the clock's epoch and could exceed failed_after on the first supervision
      // tick.
      if (last_receive_ns_ == 0) last_receive_ns_ = now_ns();
    }
  }
  if (dtls) dtls->start();
  update_state();
}

void PeerConnectionCore::on_dtls_state(DtlsState state, const std::string&) {
  std::shared_ptr<SctpTransport> start;
  bool remote_close = false;
  {
    std::lock_guard lock(mutex_);
    dtls_state_ = state;
    // SCTP runs inside DTLS, so it is created only once the handshake is done, only if a data
    // channel section was negotiated, and only once even if the state is reported again.
    if (state == DtlsState::connected && sctp_negotiated_ && !sctp_ && !closed_) {
      std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
      SctpTransport::Callbacks callbacks;
      callbacks.state = [weak](SctpState s) {
        if (auto self = weak.lock()) self->on_sctp_state(s);
      };
      callbacks.message = [weak](SctpMessage m) {
        if (auto self = weak.lock()) self->on_sctp_message(std::move(m));
      };
      callbacks.stream_reset = [weak](uint16_t stream) {
        if (auto self = weak.lock()) self->on_stream_reset(stream);
      };
      sctp_ = SctpTransport::create(strand_, dtls_, 5000, remote_sctp_port_, kLocalMaxMessageSize, std::move(callbacks));
      start = sctp_;
    }
    if (state == DtlsState::failed) failed_ = true;
    // With closed_ unset the close was not ours. close_now() sets closed_ before it stops DTLS, so
    // our own shutdown is not taken for the peer's.
    if (state == DtlsState::closed && !closed_) {
      remote_closed_ = true;
      remote_close = true;
    }
  }
  if (start) start->start();
  if (state == DtlsState::connected) start_media();
  update_state();
  // Posted, because close_now() stops the very DTLS transport whose callback is still running
  // here.
  if (remote_close) {
    // The peer said goodbye: release our transports as well.
    boost::asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close_now();
    });
  }
}

// Runs when DTLS reports connected, as the SRTP keys come out of the handshake. Without a
// transport or keys it returns and media stays unstarted. The inputs are copied under the lock and
// media_ is started outside it.
void PeerConnectionCore::start_media() {
  std::shared_ptr<DtlsTransport> dtls;
  std::vector<NegotiatedMedia> media;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    dtls = dtls_;
    media = negotiated_;
  }
  if (!dtls) return;
  auto keys = dtls->srtp_keying_material();
  if (!keys) return;
  rtc::SrtpKeyingMaterial material{keys->local_key, keys->local_salt, keys->remote_key, keys->remote_salt};
  media_->start(material, media, dtls);
}

// Works the state out afresh from the flags, the strongest condition first: closed beats failed,
// and failed beats everything else. ICE connected with DTLS still in its handshake gives
// connecting; only when both are connected does disconnected_ decide between disconnected and
// connected.
void PeerConnectionCore::update_state() {
  std::lock_guard lock(mutex_);
  PeerConnectionState next;
  if (closed_ || remote_closed_) next = PeerConnectionState::closed;
  else if (failed_ || ice_state_ == IceState::failed || dtls_state_ == DtlsState::failed) next = PeerConnectionState::failed;
  else if (ice_state_ == IceState::connected && dtls_state_ == DtlsState::connected)
    next = disconnected_ ? PeerConnectionState::disconnected : PeerConnectionState::connected;
  else if (ice_state_ == IceState::checking || ice_state_ == IceState::connected || dtls_state_ == DtlsState::connecting)
    next = PeerConnectionState::connecting;
  else next = PeerConnectionState::new_;
  set_state_locked(next);
}

// Needs mutex_ held. An unchanged state is not reported, so update_state() may be called as often
// as needed.
void PeerConnectionCore::set_state_locked(PeerConnectionState next) {
  PeerConnectionState old = state_.exchange(next);
  if (old == next) return;
  // Closed is final: the exchange above has already overwritten it, so it is put back and nobody
  // is notified.
  if (old == PeerConnectionState::closed) {
    state_ = old;
    return;
  }
  // The first connection starts the supervision, once. supervising_ also tells the connect
  // deadline that it no longer applies.
  if (next == PeerConnectionState::connected && !supervising_) {
    supervising_ = true;
    start_supervision();
  }
  // stop_transports() locks mutex_, which is held here, so it has to run later from the strand.
  if (next == PeerConnectionState::failed) {
    // Failed is final in this stack (there is no ICE restart), so nothing can use the transports
    // any more. An agent left running would go on answering the peer's connectivity checks, and
    // the peer would take a link to a connection that has given up for a live one.
    boost::asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->stop_transports();
    });
  }
  // The handler runs on the strand without the lock, so it may call back into the connection. It
  // is copied, so replacing it later does not affect a report already posted.
  if (on_state_) boost::asio::post(strand_, [handler = on_state_, next] { handler(next); });
}

// Both descriptions are in place, so ICE can begin: a connection that has not connected within
// the bound fails, whatever ICE is doing (checking pairs that never answer, or with no pair at
// all, which libnice would wait on for ever).
void PeerConnectionCore::start_connect_deadline_locked() {
  // stop_transports() sets its flag before it looks for a timer under mutex_. So either the flag
  // is seen here and no timer is made, or the timer exists by the time stop_transports() looks for
  // it and is cancelled.
  if (connect_deadline_started_ || transports_stopped_) return;
  connect_deadline_started_ = true;
  connect_deadline_ = std::make_shared<boost::asio::steady_timer>(strand_, configuration_.connect_timeout);
  connect_deadline_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the connection was stopped first
    auto self = weak.lock();
    if (!self || self->closed_) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->supervising_ || self->failed_) return;  // it connected: the supervision judges it now
      self->failed_ = true;
    }
    // Called after the lock is released, since update_state() takes it itself.
    self->update_state();
  });
}

void PeerConnectionCore::start_supervision() {
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  // A tenth of the shorter limit, kept within 20 to 250 ms: a limit of 1 s is checked every 100
  // ms, one of 5 s would give 500 ms and is checked every 250 ms. A limit is thus noticed about
  // one tick late at most.
  auto tick = std::clamp<std::chrono::milliseconds>(
      std::min(configuration_.disconnected_after, configuration_.failed_after) / 10, std::chrono::milliseconds(20),
      std::chrono::milliseconds(250));
  boost::asio::co_spawn(strand_, [weak, tick]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(tick);
      co_await timer.async_wait(boost::asio::use_awaitable);
      // The strong pointer lives only for this pass of the loop, so the supervision does not keep
      // the core alive while it sleeps.
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      auto silent = std::chrono::nanoseconds(now_ns() - self->last_receive_ns_.load());
      {
        std::lock_guard lock(self->mutex_);
        if (self->failed_ || self->remote_closed_) co_return;
        // failed_ is never cleared, whereas disconnected_ is judged anew on each tick: one
        // datagram after a gap brings the state back to connected, as long as failed_after has not
        // passed.
        if (silent > self->configuration_.failed_after) self->failed_ = true;
        self->disconnected_ = silent > self->configuration_.disconnected_after;
      }
      self->update_state();
    }
  }, boost::asio::detached);
}

boost::asio::awaitable<void> PeerConnectionCore::gathering_complete() {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // The ticket is taken before the conditions are checked, so that a notification arriving
    // between the check and the wait is not lost. Each wake-up checks again, because
    // stop_transports() notifies too.
    auto ticket = gathering_waiters_.prepare(executor);
    // Checked before transports_stopped_, because closing sets both flags and would otherwise be
    // reported as a failure.
    if (closed_) throw std::runtime_error("the peer connection is closed");
    if (transports_stopped_) throw std::runtime_error("the peer connection has failed");
    if (ice_->gathering_done()) co_return;
    co_await ticket.wait();
  }
}

std::optional<SessionDescription> PeerConnectionCore::local_description() const {
  std::optional<sdp::Session> local;
  SdpType type;
  {
    std::lock_guard lock(mutex_);
    if (!local_) return std::nullopt;
    local = local_;
    type = *local_type_;
  }
  // Works on a copy after the lock is released; local_ stays as it was set.
  return SessionDescription(type, with_candidates(std::move(*local)));
}

std::optional<SessionDescription> PeerConnectionCore::remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

void PeerConnectionCore::on_data_channel(std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(mutex_);
  on_data_channel_ = std::move(handler);
}

void PeerConnectionCore::on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(mutex_);
  on_state_ = std::move(handler);
}

std::optional<CandidatePair> PeerConnectionCore::selected_candidate_pair() const {
  if (closed_) return std::nullopt;
  return ice_->selected_pair();
}

void PeerConnectionCore::close_now() {
  // The exchange lets one caller through. stop_transports() comes before the lock because it takes
  // mutex_ itself.
  if (closed_.exchange(true)) return;
  stop_transports();
  std::lock_guard lock(mutex_);
  set_state_locked(PeerConnectionState::closed);
}

// Waits at most kReleaseWait for the ICE agent to be freed, then returns regardless. A repeated
// call stops nothing again but still waits.
boost::asio::awaitable<void> PeerConnectionCore::close() {
  close_now();
  // Whoever stopped the agent (this close, an earlier failure, the peer's goodbye), its teardown
  // runs on its own thread: the close is over once that has freed it. The flag is polled on our
  // own executor rather than the ICE thread waking us: a wake-up from that thread would still be
  // inside the executor's machinery when our caller resumes, and could outlive the executor.
  const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
  while (ice_ && !ice_->released() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(kReleasePoll);
    // as_tuple returns a wait error as a value instead of throwing it out of close().
    co_await poll.async_wait(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
  }
}

// Shared by closing and failing, and effective once; the public state is left to the caller.
// Pointers and channels are collected under mutex_, then stopped without it, since their callbacks
// may lock it.
void PeerConnectionCore::stop_transports() {
  if (transports_stopped_.exchange(true)) return;
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DtlsTransport> dtls;
  std::vector<std::shared_ptr<DataChannelCore>> channels;
  bool deadline = false;
  {
    std::lock_guard lock(mutex_);
    sctp = sctp_;
    dtls = dtls_;
    deadline = connect_deadline_ != nullptr;
    for (auto& [id, channel] : channels_) channels.push_back(channel);
    for (auto& channel : pending_channels_) channels.push_back(channel);
    channels_.clear();
    pending_channels_.clear();
  }
  // From the top down: SCTP sends through DTLS and DTLS through ICE, so each stops before the
  // layer it uses.
  if (media_) media_->close();
  if (sctp) sctp->stop();
  if (dtls) dtls->stop();
  if (ice_) ice_->stop();
  if (deadline) {
    // On the strand, where the timer lives; a core that has gone took its timer with it.
    boost::asio::post(strand_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      self->connect_deadline_->cancel();
    });
  }
  for (auto& channel : channels) channel->closed();
  // Wakes those waiting in gathering_complete(), which then throw because transports_stopped_ is
  // set.
  gathering_waiters_.notify_all();
}

}  // namespace internal

// ---- the caller's handle ----

std::shared_ptr<PeerConnection> PeerConnection::create(boost::asio::any_io_executor executor, Configuration configuration,
                                                       std::shared_ptr<MediaEngine> media_engine,
                                                       std::shared_ptr<InterceptorRegistry> interceptor_registry) {
  auto core = std::make_shared<internal::PeerConnectionCore>(executor, std::move(configuration), std::move(media_engine),
                                                           std::move(interceptor_registry));
  // Separate from construction because init() needs the shared_ptr made above.
  core->init();
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

PeerConnection::PeerConnection(std::shared_ptr<internal::PeerConnectionCore> core) : core_(std::move(core)) {}

// Closes at once but, unlike close(), does not wait for the ICE agent to be freed. Operations in
// progress hold the core themselves, so it outlives the handle until they end.
PeerConnection::~PeerConnection() { core_->close_now(); }

boost::asio::awaitable<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label,
                                                                                         DataChannelInit init) {
  // The copy keeps the core alive if the handle is destroyed while the operation is suspended. The
  // body first runs when awaited, so the handle must still exist at that point. The other
  // coroutines below do the same.
  auto core = core_;
  co_return std::make_shared<DataChannel>(core->create_data_channel(std::move(label), std::move(init)));
}

boost::asio::awaitable<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label) {
  DataChannelInit init;
  return create_data_channel(std::move(label), std::move(init));
}

boost::asio::awaitable<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<SampleTrack> track) {
  auto core = core_;
  co_return core->add_track(std::move(track));
}

void PeerConnection::on_track(std::function<boost::asio::awaitable<void>(std::shared_ptr<TrackRemote>)> handler) {
  core_->media()->on_track(std::move(handler));
}

void PeerConnection::set_pacing_rate(uint64_t bits_per_second) { core_->media()->set_pacing_rate(bits_per_second); }

void PeerConnection::on_paced_media_dropped(std::function<void()> handler) {
  core_->media()->on_paced_media_dropped(std::move(handler));
}

boost::asio::awaitable<RtpResult<size_t>> PeerConnection::write_rtcp(std::vector<RtcpPacket> packets) {
  auto core = core_;
  // Exceptions become an error result, so a caller has one way to learn of a failed write.
  try {
    co_return core->media()->write_rtcp(packets);
  } catch (const std::exception& e) {
    co_return error_from(e);
  }
}

boost::asio::awaitable<SessionDescription> PeerConnection::create_offer() {
  auto core = core_;
  co_return core->create_offer();
}

boost::asio::awaitable<SessionDescription> PeerConnection::create_answer() {
  auto core = core_;
  co_return core->create_answer();
}

// The description is taken by value so that it lives in the coroutine. The work is done without
// suspending, and what the core throws reaches the caller at its co_await.
boost::asio::awaitable<void> PeerConnection::set_local_description(SessionDescription description) {
  auto core = core_;
  core->set_local_description(description);
  co_return;
}

boost::asio::awaitable<void> PeerConnection::set_remote_description(SessionDescription description) {
  auto core = core_;
  core->set_remote_description(description);
  co_return;
}

boost::asio::awaitable<void> PeerConnection::gathering_complete() {
  auto core = core_;
  co_await core->gathering_complete();
}

std::optional<SessionDescription> PeerConnection::local_description() const { return core_->local_description(); }
std::optional<SessionDescription> PeerConnection::remote_description() const { return core_->remote_description(); }

void PeerConnection::on_data_channel(std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)> handler) {
  core_->on_data_channel(std::move(handler));
}

void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  core_->on_connection_state_change(std::move(handler));
}

PeerConnectionState PeerConnection::connection_state() const { return core_->connection_state(); }

boost::asio::awaitable<std::optional<CandidatePair>> PeerConnection::selected_candidate_pair() {
  auto core = core_;
  co_return core->selected_candidate_pair();
}

boost::asio::awaitable<void> PeerConnection::close() {
  auto core = core_;
  co_await core->close();
}

boost::asio::any_io_executor PeerConnection::get_executor() const { return core_->executor(); }

}  // namespace rtc
