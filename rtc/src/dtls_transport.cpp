/*
 * Runs a DTLS 1.2 session over an ICE transport, checks the peer's certificate against the
 * expected fingerprint and derives the SRTP keys. incoming() feeds datagrams into a memory BIO and
 * then drives the handshake or reads application data; records OpenSSL writes leave through a
 * custom BIO that calls the ICE transport. A repeating timer drives retransmission while
 * connecting. mutex_ guards the SSL object, and set_state() releases it before calling back, so
 * code that goes on afterwards must check whether it still holds the lock.
 */
#include "dtls_transport.h"

#include <openssl/err.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace rtc::internal {

namespace {

constexpr int kLinkMtu = 1200;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// DTLSv1_handle_timeout() does nothing until a flight is due, so this sets how late a resend can
// be noticed.
constexpr auto kTimerTick = std::chrono::milliseconds(50);

// One slot index for the process, under which each SSL stores its DtlsTransport for
// verify_callback().
int transport_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Datagram-preserving write side: every record OpenSSL writes goes out as one datagram.
BIO_METHOD* ice_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int length) -> int {
      auto* ice = static_cast<IceTransport*>(BIO_get_data(bio));
      if (ice && length > 0) ice->send({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)});
      // The result of the ICE send is not passed on: to OpenSSL a dropped datagram looks sent, and
      // for handshake flights the retransmit timer covers the loss.
      return length;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
      switch (command) {
        // A result of 0 would tell OpenSSL that the flush failed and stop the handshake.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return kLinkMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return 0;
        default: return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      // OpenSSL refuses to write to a BIO that is not marked initialised.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  // Leftover entries would make a later SSL_get_error() misjudge an unrelated call.
  ERR_clear_error();
  if (code == 0) return "DTLS handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string("DTLS failure: ") + text;
}

}  // namespace

DtlsTransport::DtlsTransport(boost::asio::any_io_executor executor, std::shared_ptr<IceTransport> ice,
                             std::shared_ptr<Certificate> certificate, DtlsRole role, Fingerprint remote_fingerprint,
                             Callbacks callbacks)
    : executor_(executor),
      ice_(std::move(ice)),
      certificate_(std::move(certificate)),
      role_(role),
      remote_fingerprint_(std::move(remote_fingerprint)),
      callbacks_(std::move(callbacks)),
      timer_(executor),
      read_buffer_(1 << 16) {
  context_ = SSL_CTX_new(DTLS_method());
  if (!context_) throw std::runtime_error(openssl_error());
  SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(context_, certificate_->x509());
  SSL_CTX_use_PrivateKey(context_, certificate_->key());
  // Both roles demand a certificate, since the fingerprint check needs one.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  SSL_CTX_set_verify_depth(context_, 4);
  SSL_CTX_set_cipher_list(context_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_set_read_ahead(context_, 1);
  // This call returns 0 on success, unlike most of OpenSSL.
  if (SSL_CTX_set_tlsext_use_srtp(context_, "SRTP_AES128_CM_SHA1_80") != 0) {
    SSL_CTX_free(context_);
    throw std::runtime_error("DTLS-SRTP is not available");
  }
  ssl_ = SSL_new(context_);
  SSL_set_ex_data(ssl_, transport_index(), this);
  read_bio_ = BIO_new(BIO_s_mem());
  // An empty BIO then reads as "retry later", giving SSL_ERROR_WANT_READ, rather than as end of
  // file.
  BIO_set_mem_eof_return(read_bio_, -1);
  write_bio_ = BIO_new(ice_bio_method());
  // A borrowed pointer: ice_ holds its reference until after the destructor body has freed the
  // SSL.
  BIO_set_data(write_bio_, ice_.get());
  SSL_set_bio(ssl_, read_bio_, write_bio_);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl_, kLinkMtu);
  // Retransmit a lost flight after 400 ms, doubling up to 8 s (OpenSSL's own start is 1 s).
  DTLS_set_timer_cb(ssl_, [](SSL*, unsigned int previous_us) -> unsigned int {
    if (previous_us == 0) return 400000;
    // The waits run 400, 800, 1600, 3200 and 6400 ms, then stay at 8000.
    return std::min(previous_us * 2, 8000000u);
  });
  if (role_ == DtlsRole::client) SSL_set_connect_state(ssl_); else SSL_set_accept_state(ssl_);
}

DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);  // frees both BIOs
  SSL_CTX_free(context_);
}

// Replaces chain validation: the preverify result is ignored, so a self-signed certificate passes
// if its digest equals the fingerprint. Runs inside SSL_do_handshake(), with mutex_ held.
int DtlsTransport::verify_callback(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index())) : nullptr;
  if (!self) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the peer's own certificate is pinned
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  auto digest = certificate ? certificate_digest(certificate, self->remote_fingerprint_.algorithm) : std::vector<uint8_t>{};
  if (digest.empty() || digest != self->remote_fingerprint_.value) {
    // Remembered so that handshake_step() can report the mismatch instead of OpenSSL's general
    // error.
    self->fingerprint_mismatch_ = true;
    return 0;
  }
  return 1;
}

void DtlsTransport::start() {
  std::unique_lock lock(mutex_);
  if (started_ || state_ != DtlsState::new_) return;
  started_ = true;
  set_state(DtlsState::connecting, {}, lock);
  // set_state() gave up the lock if the state changed, and handshake_step() needs it.
  if (!lock.owns_lock()) lock.lock();
  handshake_step(lock);
  if (lock.owns_lock()) lock.unlock();
  arm_timer();
}

// Each tick arms the next while the state is connecting. timer_ is armed and cancelled only on the
// executor, hence the post, and the weak pointer lets the transport be destroyed with a tick
// pending.
void DtlsTransport::arm_timer() {
  auto self = weak_from_this();
  boost::asio::post(executor_, [self] {
    auto me = self.lock();
    if (!me) return;
    me->timer_.expires_after(kTimerTick);
    me->timer_.async_wait([self, started = std::chrono::steady_clock::now()](boost::system::error_code ec) {
      auto me = self.lock();
      if (!me || ec) return;
      std::unique_lock lock(me->mutex_);
      if (me->state_ != DtlsState::connecting) return;
      if (std::chrono::steady_clock::now() - started > kHandshakeTimeout) {
        me->set_state(DtlsState::failed, "DTLS handshake timed out", lock);
        return;
      }
      DTLSv1_handle_timeout(me->ssl_);
      lock.unlock();
      me->arm_timer();
    });
  });
}

// On a change it returns with the lock released, so that the callback can use this transport, even
// from another thread; without a change the lock stays as it was.
void DtlsTransport::set_state(DtlsState state, const std::string& reason, std::unique_lock<std::recursive_mutex>& lock) {
  DtlsState old = state_.exchange(state);
  if (old == state) return;
  if (lock.owns_lock()) lock.unlock();
  if (callbacks_.state) callbacks_.state(state, reason);
}

void DtlsTransport::handshake_step(std::unique_lock<std::recursive_mutex>& lock) {
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    bool matches = peer && certificate_digest(peer, remote_fingerprint_.algorithm) == remote_fingerprint_.value;
    if (peer) X509_free(peer);
    if (!matches) {
      set_state(DtlsState::failed, "DTLS fingerprint mismatch", lock);
      return;
    }
    if (SSL_get_selected_srtp_profile(ssl_)) {
      // Two 16-byte keys and two 14-byte salts make 60 bytes, laid out as client key, server key,
      // client salt, server salt.
      uint8_t material[60];
      if (SSL_export_keying_material(ssl_, material, sizeof material, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0) == 1) {
        std::vector<uint8_t> client_key(material, material + 16), server_key(material + 16, material + 32);
        std::vector<uint8_t> client_salt(material + 32, material + 46), server_salt(material + 46, material + 60);
        // Our own key and salt go first, then the peer's.
        if (role_ == DtlsRole::client) keys_ = SrtpKeyingMaterial{client_key, client_salt, server_key, server_salt};
        else keys_ = SrtpKeyingMaterial{server_key, server_salt, client_key, client_salt};
      }
    }
    // keys_ is filled before this, so a state callback can already fetch it; it stays empty if no
    // SRTP profile was agreed.
    set_state(DtlsState::connected, {}, lock);
    return;
  }
  int error = SSL_get_error(ssl_, result);
  // Not a failure: the handshake goes on with the next datagram or timer tick.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
  std::string reason = fingerprint_mismatch_ ? "DTLS fingerprint mismatch" : openssl_error();
  ERR_clear_error();
  set_state(DtlsState::failed, reason, lock);
}

void DtlsTransport::incoming(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return;
  uint8_t first = datagram[0];
  // The first byte tells apart the protocols that share the ICE path: 128 to 191 is SRTP or SRTCP,
  // 20 to 63 is DTLS, and the rest is dropped.
  if (first >= 128 && first <= 191) {
    if (state_ == DtlsState::connected && callbacks_.srtp) callbacks_.srtp(datagram);
    return;
  }
  if (first < 20 || first > 63) return;

  std::vector<std::vector<uint8_t>> received;
  {
    std::unique_lock lock(mutex_);
    DtlsState state = state_;
    if (state == DtlsState::failed || state == DtlsState::closed) return;
    BIO_write(read_bio_, datagram.data(), static_cast<int>(datagram.size()));
    if (!SSL_is_init_finished(ssl_)) {
      if (!started_) {  // the peer's hello came before our ICE reported connected
        started_ = true;
        set_state(DtlsState::connecting, {}, lock);
        if (lock.owns_lock()) lock.unlock();
        arm_timer();
        lock.lock();
      }
      handshake_step(lock);
      if (!lock.owns_lock()) lock.lock();
      // A finished handshake falls through to the read loop, because the same datagram may also
      // carry application data.
      if (!SSL_is_init_finished(ssl_) || state_ != DtlsState::connected) return;
    }
    for (;;) {
      int n = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
      if (n > 0) {
        received.emplace_back(read_buffer_.begin(), read_buffer_.begin() + n);
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
      if (error == SSL_ERROR_ZERO_RETURN) {
        // Data read before the close_notify is delivered first, then the state change.
        lock.unlock();
        for (auto& data : received)
          if (callbacks_.application_data) callbacks_.application_data(data);
        lock.lock();
        set_state(DtlsState::closed, "DTLS closed by the peer", lock);
        return;
      }
      std::string reason = openssl_error();
      lock.unlock();
      for (auto& data : received)
        if (callbacks_.application_data) callbacks_.application_data(data);
      lock.lock();
      set_state(DtlsState::failed, reason, lock);
      return;
    }
  }
  // Handed upwards without the lock: SCTP may write back from inside its input processing.
  for (auto& data : received)
    if (callbacks_.application_data) callbacks_.application_data(data);
}

bool DtlsTransport::send(std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (state_ != DtlsState::connected || data.empty()) return false;
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool DtlsTransport::send_srtp(std::span<const uint8_t> packet) {
  // SRTP bypasses the SSL object, so mutex_ is not taken; the packet goes out as given and must
  // already be protected.
  if (state_ != DtlsState::connected) return false;
  return ice_->send(packet);
}

std::optional<SrtpKeyingMaterial> DtlsTransport::srtp_keying_material() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

void DtlsTransport::stop() {
  std::unique_lock lock(mutex_);
  DtlsState state = state_;
  if (state == DtlsState::closed || state == DtlsState::failed) {
    state_ = DtlsState::closed;
    return;
  }
  if (state == DtlsState::connected) {
    SSL_shutdown(ssl_);  // close_notify
    ERR_clear_error();
  }
  // Stored directly rather than through set_state(), so stop() makes no state callback.
  state_ = DtlsState::closed;
  lock.unlock();
  auto self = weak_from_this();
  boost::asio::post(executor_, [self] {
    if (auto me = self.lock()) me->timer_.cancel();
  });
}

}  // namespace rtc::internal
