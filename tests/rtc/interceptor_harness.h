#pragma once
// What lies around one interceptor in a chain, for the interceptor tests: the packets that arrive (RTP of
// a remote stream, compound RTCP from the peer), read in order, and what the interceptor writes below
// itself (RTP with its attributes, compound RTCP), collected. A read with nothing queued fails with
// "closed"; an RTP write gives `rtp_write_bytes` (or fails with `rtp_write_error` when set, keeping
// nothing), an RTCP write the number of packets.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/interceptor.h"
#include "rtc/interceptor_io.h"
#include "rtp_test_support.h"

namespace rtc::test {

class InterceptorHarness {
 public:
  // Arriving, read in order.
  std::deque<RtpPacket> rtp_in;
  std::deque<std::vector<RtcpPacket>> rtcp_in;
  // The arrival stamp each RTP packet is read with (none: as from a reader that stamps nothing).
  std::optional<std::chrono::steady_clock::time_point> arrival;
  // Written below the interceptor.
  std::vector<RtpPacket> rtp_out;
  std::vector<Attributes> rtp_out_attributes;
  std::vector<std::vector<RtcpPacket>> rtcp_out;
  size_t rtp_write_bytes = 1;
  std::optional<std::string> rtp_write_error;

  // The ends the interceptor wraps.
  std::shared_ptr<RtpWriter> rtp_writer() {
    return make_rtp_writer([this](RtpPacket p, const Attributes& attributes) {
      if (rtp_write_error) return RtpResult<size_t>(RtpError{*rtp_write_error});
      rtp_out.push_back(std::move(p));
      rtp_out_attributes.push_back(attributes);
      return RtpResult<size_t>(rtp_write_bytes);
    });
  }
  std::shared_ptr<RtcpWriter> rtcp_writer() {
    return make_rtcp_writer([this](const std::vector<RtcpPacket>& p, const Attributes&) {
      rtcp_out.push_back(p);
      return RtpResult<size_t>(p.size());
    });
  }
  std::shared_ptr<RtpReader> rtp_reader() {
    return make_rtp_reader([this]() -> boost::asio::awaitable<RtpResult<RtpReadResult>> {
      if (rtp_in.empty()) co_return RtpError{"closed"};
      RtpReadResult r{std::move(rtp_in.front()), {}, arrival};
      rtp_in.pop_front();
      co_return r;
    });
  }
  std::shared_ptr<RtcpReader> rtcp_reader() {
    return make_rtcp_reader([this]() -> boost::asio::awaitable<RtpResult<RtcpReadResult>> {
      if (rtcp_in.empty()) co_return RtpError{"closed"};
      RtcpReadResult r{std::move(rtcp_in.front()), {}};
      rtcp_in.pop_front();
      co_return r;
    });
  }

  // The interceptor wrapped around those ends.
  std::shared_ptr<RtpWriter> local_stream(Interceptor& interceptor, const StreamInfo& info) {
    return interceptor.bind_local_stream(info, rtp_writer());
  }
  std::shared_ptr<RtpReader> remote_stream(Interceptor& interceptor, const StreamInfo& info) {
    return interceptor.bind_remote_stream(info, rtp_reader());
  }
  std::shared_ptr<RtcpWriter> rtcp_out_of(Interceptor& interceptor) { return interceptor.bind_rtcp_writer(rtcp_writer()); }
  std::shared_ptr<RtcpReader> rtcp_in_of(Interceptor& interceptor) { return interceptor.bind_rtcp_reader(rtcp_reader()); }

  // One arriving packet, read through `reader` (the interceptor's).
  RtpResult<RtpReadResult> receive(RtpReader& reader, RtpPacket packet) {
    rtp_in.push_back(std::move(packet));
    return run_awaitable(reader.read());
  }
  RtpResult<RtcpReadResult> receive_rtcp(RtcpReader& reader, std::vector<RtcpPacket> packets) {
    rtcp_in.push_back(std::move(packets));
    return run_awaitable(reader.read());
  }
};

}  // namespace rtc::test
