#pragma once
// DTLS 1.2 over ICE with OpenSSL memory BIOs (DTLS-SRTP, RFC 5764). Incoming datagrams are
// told apart by their first byte (RFC 7983): 20..63 DTLS, 128..191 SRTP/SRTCP. The peer's
// certificate must match the SDP fingerprint, or the handshake fails.
//
// Every entry point takes the transport's lock: usrsctp writes from its own threads while
// libnice delivers on its loop thread. Callbacks are made without the lock held.
#include "certificate.h"
#include "ice_transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtc::internal {

enum class DtlsRole { client, server };
enum class DtlsState { new_, connecting, connected, failed, closed };

// SRTP_AES128_CM_SHA1_80 keys exported after the handshake, oriented for this side:
// local_* protect what we send, remote_* unprotect what we receive.
struct SrtpKeyingMaterial {
  std::vector<uint8_t> local_key, local_salt, remote_key, remote_salt;
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  struct Callbacks {
    std::function<void(DtlsState, const std::string& reason)> state;
    std::function<void(std::span<const uint8_t>)> application_data;  // decrypted, for SCTP
    std::function<void(std::span<const uint8_t>)> srtp;              // protected RTP/RTCP as received
  };

  DtlsTransport(boost::asio::any_io_executor executor, std::shared_ptr<IceTransport> ice,
                std::shared_ptr<Certificate> certificate, DtlsRole role, Fingerprint remote_fingerprint,
                Callbacks callbacks);
  ~DtlsTransport();

  // Begins the handshake (the client sends its hello); called once ICE is connected.
  void start();
  // A datagram from ICE (any thread).
  void incoming(std::span<const uint8_t> datagram);

  // Encrypts and sends application data; false unless connected.
  bool send(std::span<const uint8_t> data);
  // Sends an already protected RTP or RTCP packet as it is.
  bool send_srtp(std::span<const uint8_t> packet);

  std::optional<SrtpKeyingMaterial> srtp_keying_material() const;
  DtlsRole role() const { return role_; }
  DtlsState state() const { return state_; }
  std::shared_ptr<IceTransport> ice_transport() const { return ice_; }

  // Sends close_notify when connected, then stops.
  void stop();

 private:
  static int verify_callback(int preverified, X509_STORE_CTX* store);
  void handshake_step(std::unique_lock<std::recursive_mutex>& lock);
  void flush();
  void set_state(DtlsState state, const std::string& reason, std::unique_lock<std::recursive_mutex>& lock);
  void arm_timer();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<Certificate> certificate_;
  DtlsRole role_;
  Fingerprint remote_fingerprint_;
  Callbacks callbacks_;

  mutable std::recursive_mutex mutex_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* read_bio_ = nullptr;
  BIO* write_bio_ = nullptr;
  std::atomic<DtlsState> state_{DtlsState::new_};
  bool started_ = false;
  bool fingerprint_mismatch_ = false;
  std::optional<SrtpKeyingMaterial> keys_;
  boost::asio::steady_timer timer_;
  std::vector<uint8_t> read_buffer_;
};

}  // namespace rtc::internal
