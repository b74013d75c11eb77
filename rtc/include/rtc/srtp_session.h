#pragma once
// SRTP and SRTCP (RFC 3711, profile SRTP_AES128_CM_SHA1_80) over libsrtp2, keyed from a DTLS-SRTP handshake.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "rtc/rtp_result.h"

struct srtp_ctx_t_;

namespace rtc {

// Keys exported by the DTLS handshake, already oriented for this side: local protects what we send,
// remote unprotects what we receive. Keys are 16 bytes, salts 14.
struct SrtpKeyingMaterial {
  std::vector<uint8_t> local_key;
  std::vector<uint8_t> local_salt;
  std::vector<uint8_t> remote_key;
  std::vector<uint8_t> remote_salt;
};

class SrtpSession {
 public:
  static RtpResult<std::unique_ptr<SrtpSession>> create(const SrtpKeyingMaterial& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Outgoing packets. Protecting the same RTP packet again (a retransmission) is allowed.
  RtpResult<std::vector<uint8_t>> protect_rtp(std::span<const uint8_t> packet);
  RtpResult<std::vector<uint8_t>> protect_rtcp(std::span<const uint8_t> packet);

  // Incoming packets: fail for a packet that does not authenticate or that was seen before.
  RtpResult<std::vector<uint8_t>> unprotect_rtp(std::span<const uint8_t> packet);
  RtpResult<std::vector<uint8_t>> unprotect_rtcp(std::span<const uint8_t> packet);

 private:
  SrtpSession(srtp_ctx_t_* outbound, srtp_ctx_t_* inbound) : outbound_(outbound), inbound_(inbound) {}

  // libsrtp contexts are not safe for concurrent use; sending and receiving use one each.
  std::mutex outbound_mutex_;
  srtp_ctx_t_* outbound_;
  std::mutex inbound_mutex_;
  srtp_ctx_t_* inbound_;
};

}  // namespace rtc
