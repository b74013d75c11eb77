#pragma once
// Generic NACK (RFC 4585): the receiving side asks for lost packets, the sending side resends them.
#include <chrono>
#include <cstdint>
#include <optional>

#include "rtc/interceptor.h"

namespace rtc {

struct NackGeneratorOptions {
  size_t log_size = 512;   // received sequence numbers remembered per stream
  size_t skip_last_n = 0;  // the newest missing numbers not yet asked for (they may only be late)
  std::chrono::milliseconds interval{100};
  std::optional<uint32_t> sender_ssrc;  // random when not given
};

// For each remote stream that negotiated "nack": every interval, one NACK naming the sequence numbers
// still missing.
class NackGeneratorBuilder final : public InterceptorBuilder {
 public:
  explicit NackGeneratorBuilder(NackGeneratorOptions options = {}) : options_(options) {}
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext& context) override;

 private:
  NackGeneratorOptions options_;
};

struct NackResponderOptions {
  size_t buffer_size = 1024;  // sent packets kept per stream
};

// For each local stream that negotiated "nack": keeps the packets sent and sends again those that a NACK
// from the peer names, with their original sequence numbers.
class NackResponderBuilder final : public InterceptorBuilder {
 public:
  explicit NackResponderBuilder(NackResponderOptions options = {}) : options_(options) {}
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext& context) override;

 private:
  NackResponderOptions options_;
};

}  // namespace rtc
