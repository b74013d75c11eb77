// Our VP8 track received by headless Chromium: it decodes the frames, answers with transport-wide
// feedback and asks for a key frame after loss, and settles the header extensions our engine offers.
#include "chromium_peer.h"
#include "media_pair.h"
#include "peer_connection_core.h"

#include "rtc/header_extension.h"

#include <map>

namespace rtc {
namespace {

using namespace rtc::testing;

// Added first, so it sees every packet after the transport-wide number is written: records the numbers.
class TransportNumberProbe final : public NoopInterceptor, public InterceptorBuilder {
 public:
  // Hands out the probe itself rather than a new object, so the test can read what the connection
  // recorded. The result is null unless set_self was called first.
  RtpResult<std::shared_ptr<Interceptor>> build(const InterceptorContext&) override {
    return std::shared_ptr<Interceptor>(self_.lock());
  }
  void set_self(std::shared_ptr<TransportNumberProbe> self) { self_ = self; }

  // The extension id is looked up once, when the stream is bound. The returned writer owns the
  // next one but holds the probe by plain pointer, so the probe must outlive it; the fixture's
  // member keeps it alive.
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override {
    const int id = info.header_extension_id(transport_cc_extension_uri);
    return make_rtp_writer([this, id, writer](RtpPacket packet, const Attributes& attributes) {
      // Packets without a positive id or a two-byte extension are not recorded but still passed
      // on. The lock ends with this block, so it is not held during the write.
      if (auto ext = packet.header.get_extension(uint8_t(id)); id > 0 && ext && ext->size() == 2) {
        std::lock_guard lock(mutex_);
        // The number is big-endian: bytes 0x01 and 0x2C give 1 × 256 + 44 = 300.
        numbers_.push_back(uint16_t((*ext)[0] << 8 | (*ext)[1]));
      }
      return writer->write(std::move(packet), attributes);
    });
  }

  // Returns a copy taken under the lock, so the caller can walk it while packets are still being
  // written.
  std::vector<uint16_t> numbers() {
    std::lock_guard lock(mutex_);
    return numbers_;
  }

 private:
  // Weak because the probe refers to itself: a shared pointer here would keep it alive forever.
  std::weak_ptr<TransportNumberProbe> self_;
  std::mutex mutex_;
  std::vector<uint16_t> numbers_;
};

// The tests call connect first: sender and answer are filled there, and the helpers for RTCP and
// the SSRC depend on it.
class ChromiumReceiver : public ChromiumPeer {
 protected:
  std::shared_ptr<SampleTrack> track = std::make_shared<SampleTrack>("video", "rc-screen", "video/VP8");
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<TransportNumberProbe> probe = std::make_shared<TransportNumberProbe>();
  std::string answer;

  // Chromium answers our offer of one video track; returns once we are connected.
  void connect(bool register_extensions, Configuration configuration = {}) {
    // The engine must know codecs, feedback and extensions before the offer is made, since the
    // offer is built from them. Transport-wide feedback needs both its feedback type and its
    // header extension negotiated.
    auto engine = std::make_shared<MediaEngine>();
    engine->register_default_codecs();
    if (register_extensions) {
      engine->register_feedback({"transport-cc", ""}, MediaKind::video);
      engine->register_header_extension(std::string(transport_cc_extension_uri), MediaKind::video);
      engine->register_header_extension(std::string(playout_delay_extension_uri), MediaKind::video);
    }
    probe->set_self(probe);
    auto registry = std::make_shared<InterceptorRegistry>();
    registry->add(probe);
    add_default_interceptors(*registry);
    // Added whether or not the extension is registered, so the two cases of the extension test
    // differ in the engine alone.
    add_transport_sequence_numbering(*registry);
    launch();
    pc = PeerConnection::create(pool.get_executor(), std::move(configuration), engine, registry);
    sender = run(pool, pc->add_track(track));
    std::string offer = run(pool, complete_offer(pc));
    server.put("task", nlohmann::json{{"role", "answer"}, {"offer", offer}, {"config", nlohmann::json::object()}}.dump());
    answer = must_take("answer");
    run(pool, pc->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
    // ASSERT_TRUE returns without a value on failure, so connect has to stay a void function.
    ASSERT_TRUE(eventually([&] { return pc->connection_state() == PeerConnectionState::connected; }, 30000ms));
  }

  // Valid once media is negotiated; before that, at() throws on the empty list.
  uint32_t track_ssrc() { return pc->core()->negotiated_media().at(0).local_ssrcs.at(0); }

  // Call it before sending, so that early reports are not missed. The log is shared between the
  // reader and the test, and its packets are read under its mutex.
  std::shared_ptr<RtcpLog> read_rtcp_in_background() {
    auto log = std::make_shared<RtcpLog>();
    boost::asio::co_spawn(pool, read_rtcp_into(sender, log), boost::asio::detached);
    return log;
  }

  // Sends in real time and blocks: the sleep matches the sample duration, so media time and wall
  // time advance together. Thirty frames take about a second.
  void send(const std::vector<std::vector<uint8_t>>& frames) {
    for (const auto& f : frames) {
      Sample s;
      s.data = f;
      s.duration = 33ms;
      EXPECT_TRUE(track->write_sample(s));
      std::this_thread::sleep_for(33ms);
    }
  }

  // The highest frame count the page has logged, waiting up to `limit` for it to reach `at_least`.
  int frames_decoded(int at_least, std::chrono::seconds limit = 20s) {
    // Skipping the 8 characters of "decoded " turns "decoded 140" into 140. The maximum is kept,
    // so an older line cannot lower the result. The deadline is checked between waits of 2 s, so
    // the call may overrun the limit by about that much; on timeout it returns the best count so
    // far.
    int best = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (best < at_least && std::chrono::steady_clock::now() < deadline) {
      auto line = server.wait_for("log", "decoded ", 2s, nullptr);
      if (line) best = std::max(best, std::stoi(line->substr(8)));
    }
    return best;
  }
};

TEST_F(ChromiumReceiver, DecodesOurVideoAndSendsFeedbackForEveryPacket) {
  connect(true);
  auto rtcp = read_rtcp_in_background();
  const auto frames = encode_vp8_frames(150);  // 5 s at 30 fps
  send(frames);
  EXPECT_GE(frames_decoded(140), 140);

  // Every packet sent up to the last one reported has exactly one status in the feedback.
  ASSERT_TRUE(eventually([&] { return rtcp->count<TransportLayerCc>() > 10; }));
  std::this_thread::sleep_for(500ms);  // the feedback for the last packets
  // Counts how many statuses each number got, beside the last status seen. Keys are 16 bits wide,
  // so the run must stay below 65536 packets for a count of one to mean anything.
  std::map<uint16_t, int> results;
  std::map<uint16_t, uint8_t> symbol;
  {
    std::lock_guard lock(rtcp->mutex);
    for (const auto& p : rtcp->packets)
      if (auto* fb = std::get_if<TransportLayerCc>(&p)) {
        auto symbols = fb->status_symbols();
        ASSERT_EQ(symbols.size(), fb->packet_status_count);
        size_t received = 0;
        for (size_t i = 0; i < symbols.size(); ++i) {
          // The cast wraps as the counter does: base 65534 with i = 3 gives 1.
          uint16_t number = uint16_t(fb->base_sequence_number + i);
          ++results[number];
          symbol[number] = symbols[i];
          if (symbols[i] != twcc_not_received) ++received;
        }
        // Only received packets carry an arrival delta, so the two counts must agree.
        EXPECT_EQ(fb->recv_deltas.size(), received);
      }
  }
  auto sent = probe->numbers();
  ASSERT_GT(sent.size(), frames.size());
  size_t reported = 0, received = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(uint16_t(sent[i - 1] + 1), sent[i]) << "one counter, no gaps";
    }
    auto it = results.find(sent[i]);
    // Numbers without a status are skipped here and show up as the gap between sent and reported.
    // At most 20 are tolerated, as feedback for the tail may still be outstanding; sent holds more
    // than 150 entries, so the subtraction below cannot wrap.
    if (it == results.end()) continue;
    ++reported;
    EXPECT_EQ(it->second, 1) << "packet " << sent[i] << " reported more than once";
    if (symbol[sent[i]] != twcc_not_received) ++received;
  }
  EXPECT_GE(reported, sent.size() - 20) << "packets without feedback";
  EXPECT_GE(received, reported * 95 / 100);
}

TEST_F(ChromiumReceiver, AsksForAKeyFrameAfterWeDropPackets) {
  // The test thread flips the flag while the connection reads it, hence the atomic; the callback
  // shares ownership of it.
  auto dropping = std::make_shared<std::atomic<bool>>(false);
  Configuration configuration;
  configuration.drop_rtp_packet = [dropping] { return dropping->load(); };
  connect(true, configuration);
  auto rtcp = read_rtcp_in_background();
  const auto frames = encode_vp8_frames(300);
  send({frames.begin(), frames.begin() + 30});
  // Decoding must have begun before the loss, so that a later request comes from a running
  // decoder. Requests made up to here go into the baseline.
  EXPECT_GT(frames_decoded(1), 0);
  const size_t before = rtcp->count<PictureLossIndication>();
  // A second of frames lost for good (their retransmissions too), then sending goes on.
  dropping->store(true);
  send({frames.begin() + 30, frames.begin() + 60});
  dropping->store(false);
  // Batches of 15 frames, about half a second each, go out until a new request shows up. Frames 60
  // to 299 give at most 16 batches, roughly 8 s.
  for (size_t i = 60; i < frames.size() && rtcp->count<PictureLossIndication>() == before; i += 15)
    send({frames.begin() + long(i), frames.begin() + long(std::min(i + 15, frames.size()))});
  const uint32_t ssrc = track_ssrc();
  // The baseline counted requests for any SSRC, while this counts those naming our track: with a
  // baseline of 1, two of them must match.
  EXPECT_TRUE(eventually([&] {
    return rtcp->count<PictureLossIndication>([&](const auto& p) { return p.media_ssrc == ssrc; }) > before;
  }, 5000ms));
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
struct ExtensionCase {
  const char* name;
  bool registered;
};

class ChromiumHeaderExtensions : public ChromiumReceiver, public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(ChromiumHeaderExtensions, NegotiatedExactlyWhenTheEngineRegistersThem) {
  connect(GetParam().registered);
  auto negotiated = pc->core()->negotiated_media();
  ASSERT_EQ(negotiated.size(), 1u);
  std::vector<std::string> uris;
  for (const auto& e : negotiated[0].header_extensions) {
    uris.push_back(e.uri);
    // Chromium's answer names no direction: we send both on our video.
    EXPECT_TRUE(e.direction == RtpTransceiverDirection::sendrecv || e.direction == RtpTransceiverDirection::sendonly)
        << e.uri << " in " << answer;
  }
  // Sorted on both sides, since the order of the negotiated extensions does not matter here.
  std::sort(uris.begin(), uris.end());
  if (GetParam().registered) {
    std::vector<std::string> both{std::string(transport_cc_extension_uri), std::string(playout_delay_extension_uri)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(uris, both) << answer;
  } else {
    EXPECT_TRUE(uris.empty()) << answer;
    // An answer may only contain extensions that were offered, so the raw text also shows that our
    // offer had none.
    EXPECT_EQ(answer.find("a=extmap"), std::string::npos) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, ChromiumHeaderExtensions,
                         ::testing::Values(ExtensionCase{"Registered", true}, ExtensionCase{"NotRegistered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtc
