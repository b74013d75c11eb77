/*
 * Checks the order in which a chain built from a registry passes packets through its interceptors.
 * Probes write a line to one shared log as traffic or a close reaches them, and each test compares
 * the whole log with the expected sequence. Outgoing RTP meets the builder added last first, while
 * incoming RTCP and close() follow the order of adding. The transport is played by lambdas at the
 * inner end of the chain.
 */
#include "rtc/interceptor_chain.h"

#include <gtest/gtest.h>

#include "rtc/interceptor_defaults.h"
#include "rtc/interceptor_registry.h"
#include "rtc/twcc_interceptors.h"
#include "rtp_test_support.h"

namespace rtc {
namespace {

// video_stream() declares the extension under this id and number_of() looks it up by the same id,
// so the two must agree.
constexpr uint8_t twcc_id = 5;

// Logs, in order, which probe saw each packet and the transport-wide number it carried then.
struct Log {
  // There is no lock here, so probes sharing a log must not run at the same time.
  std::vector<std::string> lines;
};

// Reads the number as two bytes, high byte first: {0x01, 0x02} gives "258". A packet without the
// extension, or with fewer than two bytes in it, gives "none".
std::string number_of(const RtpPacket& p) {
  auto e = p.header.get_extension(twcc_id);
  if (!e || e->size() < 2) return "none";
  return std::to_string((*e)[0] << 8 | (*e)[1]);
}

class Probe final : public NoopInterceptor {
 public:
  Probe(std::string name, std::shared_ptr<Log> log, bool fail_close = false)
      : name_(std::move(name)), log_(std::move(log)), fail_close_(fail_close) {}

  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo&, std::shared_ptr<RtpWriter> next) override {
    // The lambda holds its own copies of the name and the log pointer, so the writer does not
    // depend on the probe staying alive.
    return make_rtp_writer([name = name_, log = log_, next](RtpPacket p, const Attributes& a) {
      // Logging before the call to next records the way down: an outer probe's line comes before
      // those of the writers it wraps.
      log->lines.push_back(name + " sent " + number_of(p));
      return next->write(std::move(p), a);
    });
  }
  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> next) override {
    return make_rtcp_reader([name = name_, log = log_, next]() -> boost::asio::awaitable<RtpResult<RtcpReadResult>> {
      // Here the inner read finishes before the line is logged, so the probe nearest the transport
      // appears first. A failed read is logged as 0 packets and its error is passed on.
      auto r = co_await next->read();
      log->lines.push_back(name + " read " + std::to_string(r ? r->packets.size() : 0));
      co_return r;
    });
  }
  RtpResult<void> close() override {
    // The line is logged before the failure is returned, so the log shows that close() was reached
    // even on a probe that fails.
    log_->lines.push_back(name_ + " closed");
    if (fail_close_) return RtpError{name_ + " failed to close"};
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  bool fail_close_;
};

class ProbeBuilder final : public InterceptorBuilder {
 public:
  ProbeBuilder(std::string name, std::shared_ptr<Log> log, bool fail_build = false, bool fail_close = false)
      : name_(std::move(name)), log_(std::move(log)), fail_build_(fail_build), fail_close_(fail_close) {}
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext&) override {
    // Fails before a probe exists, so this builder leaves nothing behind to be closed.
    if (fail_build_) return RtpError{name_ + " cannot be built"};
    return std::shared_ptr<Interceptor>(std::make_shared<Probe>(name_, log_, fail_close_));
  }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  bool fail_build_, fail_close_;
};

StreamInfo video_stream() {
  StreamInfo info;
  info.ssrc = 0x1234;
  info.payload_type = 96;
  info.mime_type = "video/VP8";
  info.clock_rate = 90000;
  info.rtp_header_extensions = {{std::string(transport_cc_extension_uri), twcc_id}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

TEST(InterceptorChain, TheBuilderAddedLastSeesOutgoingPacketsFirst) {
  auto log = std::make_shared<Log>();
  InterceptorRegistry registry;
  registry.add(std::make_shared<ProbeBuilder>("first", log));
  // The stack's defaults, then an interceptor of the program that reads the number, then the numbering.
  add_default_interceptors(registry);
  registry.add(std::make_shared<ProbeBuilder>("reader of numbers", log));
  // Added last, the numbering handles each outgoing packet first, which is why the reader added
  // just before it already finds a number.
  add_transport_sequence_numbering(registry);
  auto chain = registry.build({"pc", {}});
  ASSERT_TRUE(chain) << chain.error();

  std::vector<RtpPacket> wire;
  // Stands in for the transport: it logs the number the packet finally carries and reports one
  // byte written, whatever the packet's size.
  auto writer = (*chain)->bind_local_stream(video_stream(), make_rtp_writer([&](RtpPacket p, const Attributes&) {
    log->lines.push_back("transport sent " + number_of(p));
    wire.push_back(std::move(p));
    return RtpResult<size_t>(size_t(1));
  }));
  for (uint16_t seq = 0; seq < 2; ++seq) {
    RtpPacket p;
    p.header.ssrc = 0x1234;
    p.header.sequence_number = seq;
    p.payload = {1, 2, 3};
    // The packet is passed by copy and p itself has no extension, so the numbers in the log come
    // from the chain.
    ASSERT_TRUE(writer->write(p, {}));
  }
  EXPECT_EQ(log->lines, (std::vector<std::string>{"reader of numbers sent 0", "first sent 0", "transport sent 0",
                                                   "reader of numbers sent 1", "first sent 1", "transport sent 1"}));
  ASSERT_TRUE((*chain)->close());
}

// The reverse of the order above: the probe is now outside the numbering, so it logs "none" and
// only the transport sees 0.
TEST(InterceptorChain, AnInterceptorAddedAfterTheNumberingSeesPacketsBeforeIt) {
  auto log = std::make_shared<Log>();
  InterceptorRegistry registry;
  registry.add(std::make_shared<TwccSequenceWriterBuilder>());
  registry.add(std::make_shared<ProbeBuilder>("after numbering", log));
  auto chain = std::move(registry.build({"pc", {}})).value();
  auto writer = chain->bind_local_stream(video_stream(), make_rtp_writer([&](RtpPacket p, const Attributes&) {
    log->lines.push_back("transport sent " + number_of(p));
    return RtpResult<size_t>(size_t(1));
  }));
  // An empty packet is enough, since the numbering adds the extension itself and a fresh chain
  // starts at 0.
  ASSERT_TRUE(writer->write(RtpPacket{}, {}));
  EXPECT_EQ(log->lines, (std::vector<std::string>{"after numbering sent none", "transport sent 0"}));
}

TEST(InterceptorChain, IncomingRtcpReachesTheFirstAddedFirst) {
  auto log = std::make_shared<Log>();
  InterceptorRegistry registry;
  registry.add(std::make_shared<ProbeBuilder>("first", log));
  registry.add(std::make_shared<ProbeBuilder>("second", log));
  auto chain = std::move(registry.build({"pc", {}})).value();
  // Each call returns the same batch of two packets, so a probe that passes the batch on whole
  // logs "read 2".
  auto reader = chain->bind_rtcp_reader(make_rtcp_reader([]() -> boost::asio::awaitable<RtpResult<RtcpReadResult>> {
    co_return RtcpReadResult{{PictureLossIndication{0, 1}, PictureLossIndication{0, 2}}, {}};
  }));
  auto batch = test::run_awaitable(reader->read());
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->packets.size(), 2u);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"first read 2", "second read 2"}));
}

// Builders run in the order they were added and stop at the first failure. With b failing, a has
// been built and must be closed again, while c is never built and so leaves no line in the log.
TEST(InterceptorChain, BuildFailureClosesWhatWasBuiltAndCloseReportsTheFirstError) {
  auto log = std::make_shared<Log>();
  InterceptorRegistry failing;
  failing.add(std::make_shared<ProbeBuilder>("a", log));
  failing.add(std::make_shared<ProbeBuilder>("b", log, true));
  failing.add(std::make_shared<ProbeBuilder>("c", log));
  auto chain = failing.build({"pc", {}});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), "b cannot be built");
  EXPECT_EQ(log->lines, std::vector<std::string>{"a closed"});

  // The second half shares the log, so the earlier "a closed" has to go before the lines are
  // compared again.
  log->lines.clear();
  InterceptorRegistry closing;
  closing.add(std::make_shared<ProbeBuilder>("a", log, false, true));
  closing.add(std::make_shared<ProbeBuilder>("b", log, false, true));
  // Both probes fail to close. The chain still closes b after a has failed, and returns a's error
  // because it came first.
  auto closed = std::move(closing.build({"pc", {}})).value()->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "a failed to close");
  EXPECT_EQ(log->lines, (std::vector<std::string>{"a closed", "b closed"}));
}

}  // namespace
}  // namespace rtc
