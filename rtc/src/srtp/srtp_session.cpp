/*
 * Turns plain RTP and RTCP packets into protected ones and back with libsrtp. A session holds two
 * contexts, one keyed with the local key for sending and one with the remote key for receiving,
 * and creation fails unless both can be made. The four packet methods share one helper that works
 * on a copy of the packet, so the caller's bytes stay unchanged. RTP and RTCP of one direction
 * share a context and its mutex, while the two directions do not block each other.
 */
#include "rtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <string>

namespace rtc {
namespace {

constexpr size_t key_size = 16;
constexpr size_t salt_size = 14;
constexpr unsigned long replay_window = 1024;

// The first call runs srtp_init and concurrent callers wait for it. The status is kept, so a
// failed start is reported again on later calls and not retried.
RtpResult<void> init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok)
    return RtpError{"libsrtp could not be initialised (" + std::to_string(status) + ")"};
  return {};
}

RtpError srtp_failure(const char* what, srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_auth_fail:
      return RtpError{std::string(what) + ": authentication failed"};
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return RtpError{std::string(what) + ": replayed or too old packet"};
    default:
      return RtpError{std::string(what) + ": libsrtp error " + std::to_string(status)};
  }
}

RtpResult<srtp_t> make_context(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt, bool outbound) {
  if (key.size() != key_size || salt.size() != salt_size)
    return RtpError{"SRTP keys must be 16 bytes and salts 14 bytes"};
  // libsrtp reads one block with the salt directly after the key, here 16 + 14 = 30 bytes. The
  // block must live until srtp_create returns.
  std::vector<uint8_t> master(key);
  master.insert(master.end(), salt.begin(), salt.end());
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // The wildcard lets one context serve every SSRC of its direction, so streams need not be
  // registered beforehand.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master.data();
  policy.window_size = replay_window;
  // A NACK is answered by sending the stored packet again with its own sequence number.
  policy.allow_repeat_tx = outbound ? 1 : 0;
  srtp_t context = nullptr;
  if (auto status = srtp_create(&context, &policy); status != srtp_err_status_ok)
    return srtp_failure("SRTP session", status);
  return context;
}

template <class Apply>
RtpResult<std::vector<uint8_t>> transform(std::mutex& mutex, srtp_t context, std::span<const uint8_t> packet,
                                          size_t room, const char* what, Apply apply) {
  if (packet.size() > 65535) return RtpError{std::string(what) + ": packet too large"};
  // libsrtp works in place and appends to the packet, so protecting needs spare room behind it. A
  // 100-byte RTP packet gains a 10-byte tag: length becomes 110 and the resize below cuts off the
  // unused room.
  std::vector<uint8_t> buffer(packet.size() + room);
  std::copy(packet.begin(), packet.end(), buffer.begin());
  int length = int(packet.size());
  srtp_err_status_t status;
  {
    // Each call changes the context's packet index and replay state, so calls on one context must
    // not overlap.
    std::lock_guard lock(mutex);
    status = apply(context, buffer.data(), &length);
  }
  if (status != srtp_err_status_ok) return srtp_failure(what, status);
  buffer.resize(size_t(length));
  return buffer;
}

}  // namespace

RtpResult<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeyingMaterial& keys) {
  if (auto ok = init_library(); !ok) return RtpError{ok.error()};
  auto outbound = make_context(keys.local_key, keys.local_salt, true);
  if (!outbound) return RtpError{outbound.error()};
  auto inbound = make_context(keys.remote_key, keys.remote_salt, false);
  if (!inbound) {
    // No session owns the outbound context yet, so it must be released here.
    srtp_dealloc(outbound.value());
    return RtpError{inbound.error()};
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(outbound.value(), inbound.value()));
}

SrtpSession::~SrtpSession() {
  srtp_dealloc(outbound_);
  srtp_dealloc(inbound_);
}

RtpResult<std::vector<uint8_t>> SrtpSession::protect_rtp(std::span<const uint8_t> packet) {
  return transform(outbound_mutex_, outbound_, packet, SRTP_MAX_TRAILER_LEN, "SRTP protect",
                   [](srtp_t c, uint8_t* d, int* n) { return srtp_protect(c, d, n); });
}

RtpResult<std::vector<uint8_t>> SrtpSession::protect_rtcp(std::span<const uint8_t> packet) {
  return transform(outbound_mutex_, outbound_, packet, SRTP_MAX_TRAILER_LEN + 4 /* SRTCP index */, "SRTCP protect",
                   [](srtp_t c, uint8_t* d, int* n) { return srtp_protect_rtcp(c, d, n); });
}

RtpResult<std::vector<uint8_t>> SrtpSession::unprotect_rtp(std::span<const uint8_t> packet) {
  // Unprotecting only shortens the packet, so no extra room is needed.
  return transform(inbound_mutex_, inbound_, packet, 0, "SRTP unprotect",
                   [](srtp_t c, uint8_t* d, int* n) { return srtp_unprotect(c, d, n); });
}

RtpResult<std::vector<uint8_t>> SrtpSession::unprotect_rtcp(std::span<const uint8_t> packet) {
  return transform(inbound_mutex_, inbound_, packet, 0, "SRTCP unprotect",
                   [](srtp_t c, uint8_t* d, int* n) { return srtp_unprotect_rtcp(c, d, n); });
}

}  // namespace rtc
