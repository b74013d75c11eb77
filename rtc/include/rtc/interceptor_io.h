#pragma once
// The readers and writers that an interceptor chain is made of. Each interceptor wraps the one it is given
// and hands back its own. Writers never wait (the transport below sends datagrams without blocking);
// readers wait for the next packet.
#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"
#include "rtc/rtp_result.h"

namespace rtc {

// Values that travel with a packet through the chain, for interceptors that want to pass something on.
class Attributes {
 public:
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::any> values_;
};

struct RtpReadResult {
  RtpPacket packet;
  Attributes attributes;
  // When the packet came off the transport, before it waited in any queue of this stack; empty from
  // a reader that does not know (the receiving interceptors then take the time of the read).
  std::optional<std::chrono::steady_clock::time_point> arrival;
};

struct RtcpReadResult {
  std::vector<RtcpPacket> packets;  // the members of one compound packet, in order
  Attributes attributes;
};

class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  // Returns the bytes written.
  virtual RtpResult<size_t> write(RtpPacket packet, const Attributes& attributes) = 0;
};

class RtcpWriter {
 public:
  virtual ~RtcpWriter() = default;
  // Writes the packets as one compound packet and returns the bytes written.
  virtual RtpResult<size_t> write(const std::vector<RtcpPacket>& packets, const Attributes& attributes) = 0;
};

class RtpReader {
 public:
  virtual ~RtpReader() = default;
  virtual boost::asio::awaitable<RtpResult<RtpReadResult>> read() = 0;
};

class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  virtual boost::asio::awaitable<RtpResult<RtcpReadResult>> read() = 0;
};

using RtpWriteFunction = std::function<RtpResult<size_t>(RtpPacket, const Attributes&)>;
using RtcpWriteFunction = std::function<RtpResult<size_t>(const std::vector<RtcpPacket>&, const Attributes&)>;
using RtpReadFunction = std::function<boost::asio::awaitable<RtpResult<RtpReadResult>>()>;
using RtcpReadFunction = std::function<boost::asio::awaitable<RtpResult<RtcpReadResult>>()>;

// Readers and writers made from a function: the ends of a chain, or small interceptors.
std::shared_ptr<RtpWriter> make_rtp_writer(RtpWriteFunction write);
std::shared_ptr<RtcpWriter> make_rtcp_writer(RtcpWriteFunction write);
std::shared_ptr<RtpReader> make_rtp_reader(RtpReadFunction read);
std::shared_ptr<RtcpReader> make_rtcp_reader(RtcpReadFunction read);

}  // namespace rtc
