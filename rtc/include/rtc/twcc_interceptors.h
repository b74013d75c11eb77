#pragma once
// Transport-wide congestion control: numbering of every sent packet, and feedback for received ones.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "rtc/interceptor.h"

namespace rtc {

// Writes the next transport-wide sequence number (one counter for all local streams of the connection)
// into every packet of each local stream that negotiated the transport-wide sequence-number extension.
class TwccSequenceWriterBuilder final : public InterceptorBuilder {
 public:
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext& context) override;
};

struct TwccReceiverOptions {
  // Between feedback messages. At 100 ms a resend, which keeps the original's transport-wide number
  // and send time, often came before the feedback had reported the original lost: reported as that
  // packet arriving late, it read as growing delay at the sender, which cut its rate for it.
  std::chrono::milliseconds interval{50};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::optional<uint32_t> sender_ssrc;  // random when not given
};

// Records the arrival time of every packet of each remote stream that negotiated the transport-wide
// sequence-number extension (when it came off the transport, however long it then waited for the
// track's reader), and every interval sends the transport-wide feedback for them.
class TwccReceiverBuilder final : public InterceptorBuilder {
 public:
  explicit TwccReceiverBuilder(TwccReceiverOptions options = {}) : options_(std::move(options)) {}
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext& context) override;

 private:
  TwccReceiverOptions options_;
};

}  // namespace rtc
