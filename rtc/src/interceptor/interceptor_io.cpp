/*
 * Adapts plain callables to the RTP and RTCP reader and writer interfaces. Each factory moves its
 * callable into a small adapter and returns it as a shared pointer to the interface, so the
 * adapter classes stay private here. Results and errors pass through as the callable gives them.
 */
#include "rtc/interceptor_io.h"

namespace rtc {
namespace {

class FunctionRtpWriter final : public RtpWriter {
 public:
  explicit FunctionRtpWriter(RtpWriteFunction f) : f_(std::move(f)) {}
  RtpResult<size_t> write(RtpPacket packet, const Attributes& attributes) override {
    // The packet was taken by value, so it can be moved on to the callable.
    return f_(std::move(packet), attributes);
  }

 private:
  RtpWriteFunction f_;
};

class FunctionRtcpWriter final : public RtcpWriter {
 public:
  explicit FunctionRtcpWriter(RtcpWriteFunction f) : f_(std::move(f)) {}
  RtpResult<size_t> write(const std::vector<RtcpPacket>& packets, const Attributes& attributes) override {
    return f_(packets, attributes);
  }

 private:
  RtcpWriteFunction f_;
};

class FunctionRtpReader final : public RtpReader {
 public:
  explicit FunctionRtpReader(RtpReadFunction f) : f_(std::move(f)) {}
  // Not a coroutine itself: the callable runs at once and its awaitable is handed to the caller.
  // If the callable is a coroutine lambda, its captures live in f_, so this reader must outlive
  // the awaited read.
  boost::asio::awaitable<RtpResult<RtpReadResult>> read() override { return f_(); }

 private:
  RtpReadFunction f_;
};

class FunctionRtcpReader final : public RtcpReader {
 public:
  explicit FunctionRtcpReader(RtcpReadFunction f) : f_(std::move(f)) {}
  boost::asio::awaitable<RtpResult<RtcpReadResult>> read() override { return f_(); }

 private:
  RtcpReadFunction f_;
};

}  // namespace

std::shared_ptr<RtpWriter> make_rtp_writer(RtpWriteFunction write) {
  return std::make_shared<FunctionRtpWriter>(std::move(write));
}
std::shared_ptr<RtcpWriter> make_rtcp_writer(RtcpWriteFunction write) {
  return std::make_shared<FunctionRtcpWriter>(std::move(write));
}
std::shared_ptr<RtpReader> make_rtp_reader(RtpReadFunction read) {
  return std::make_shared<FunctionRtpReader>(std::move(read));
}
std::shared_ptr<RtcpReader> make_rtcp_reader(RtcpReadFunction read) {
  return std::make_shared<FunctionRtcpReader>(std::move(read));
}

}  // namespace rtc
