#pragma once
// Generic NACK (RFC 4585): the receiving side asks for lost packets, the sending side resends them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "rtc/interceptor.h"

namespace rtc {

struct NackGeneratorOptions {
  size_t log_size = 512;   // received sequence numbers remembered per stream
  size_t skip_last_n = 0;  // the newest missing numbers not yet asked for (they may only be late)
  std::chrono::milliseconds interval{100};
  std::optional<uint32_t> sender_ssrc;  // random when not given
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// For each remote stream that negotiated "nack": every interval, one NACK naming the sequence numbers
// still missing. A number already asked for is asked again only once a round trip has passed since
// the last ask: the round trip is the smoothed time from a first ask to the packet's arrival (the
// interval until one is seen). On a link whose queue holds the answer longer than the interval,
// asking at every interval had the sender send each packet two or three times.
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
