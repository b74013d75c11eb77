#pragma once
// An interceptor sits between the RTP streams of a peer connection and its transport. It is bound once to
// the connection's RTCP reader and writer and once to each local (sent) and remote (received) stream, and
// returns the reader or writer to use in place of the one it was given.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "rtc/interceptor_io.h"
#include "rtc/interceptor_stream_info.h"
#include "rtc/rtp_result.h"

namespace rtc {

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  virtual std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) = 0;
  virtual std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) = 0;
  virtual std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) = 0;
  virtual void unbind_local_stream(const StreamInfo& info) = 0;
  virtual std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) = 0;
  virtual void unbind_remote_stream(const StreamInfo& info) = 0;
  virtual RtpResult<void> close() = 0;
};

// What a builder is given when the peer connection's chain is built.
struct InterceptorContext {
  std::string id;  // the peer connection's identifier
  // Where interceptors run their periodic work (reports, NACKs, feedback). Without one they run none.
  boost::asio::any_io_executor executor;
};

class InterceptorBuilder {
 public:
  virtual ~InterceptorBuilder() = default;
  virtual RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext& context) = 0;
};

// An interceptor that passes everything on unchanged; interceptors derive from it and override what
// they take part in.
class NoopInterceptor : public Interceptor {
 public:
  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override { return reader; }
  std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) override { return writer; }
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo&, std::shared_ptr<RtpWriter> writer) override {
    return writer;
  }
  void unbind_local_stream(const StreamInfo&) override {}
  std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo&, std::shared_ptr<RtpReader> reader) override {
    return reader;
  }
  void unbind_remote_stream(const StreamInfo&) override {}
  RtpResult<void> close() override { return {}; }
};

}  // namespace rtc
