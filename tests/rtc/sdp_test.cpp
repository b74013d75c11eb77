// SDP parsing and writing, and the offers and answers the peer connection makes from it.
#include "peer_connection_core.h"
#include "peer_connection_harness.h"

#include <gtest/gtest.h>

#include <regex>

namespace rtc {
namespace {

using namespace rtc::testing;

// An offer as Chromium writes it (audio, video and data; an mDNS and a loopback candidate).
constexpr const char* kChromiumOffer =
    "v=0\r\n"
    "o=- 5165387068830044041 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:2725290941 1 udp 2113937151 1b6a8c3e-6f0c-4f8e-9d4e-3c2b1a0f9e8d.local 54321 typ host generation 0 network-cost 999\r\n"
    "a=candidate:1404335291 1 udp 2113939711 127.0.0.1 54322 typ host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:DGEp\r\n"
    "a=ice-pwd:7VrNs5Px9jR08R3QWUXHOUdk\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 66:0C:FB:6A:1B:30:A7:74:D8:0D:79:EE:A9:8F:61:EC:92:42:90:8A:93:71:06:26:EB:D7:A9:ED:C4:D7:07:E5\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 45\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:DGEp\r\n"
    "a=ice-pwd:7VrNs5Px9jR08R3QWUXHOUdk\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 66:0C:FB:6A:1B:30:A7:74:D8:0D:79:EE:A9:8F:61:EC:92:42:90:8A:93:71:06:26:EB:D7:A9:ED:C4:D7:07:E5\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:13 urn:3gpp:video-orientation\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type\r\n"
    "a=sendrecv\r\n"
    "a=msid:- 4b0f7c1e-1a2b-4c3d-8e9f-0a1b2c3d4e5f\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:98 VP9/90000\r\n"
    "a=rtcp-fb:98 nack\r\n"
    "a=fmtp:98 profile-id=0\r\n"
    "a=rtpmap:99 rtx/90000\r\n"
    "a=fmtp:99 apt=98\r\n"
    "a=rtpmap:45 AV1/90000\r\n"
    "a=ssrc-group:FID 1111 2222\r\n"
    "a=ssrc:1111 cname:Qb1w3kX0vQm0Yb4s\r\n"
    "a=ssrc:1111 msid:- 4b0f7c1e-1a2b-4c3d-8e9f-0a1b2c3d4e5f\r\n"
    "a=ssrc:2222 cname:Qb1w3kX0vQm0Yb4s\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:DGEp\r\n"
    "a=ice-pwd:7VrNs5Px9jR08R3QWUXHOUdk\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 66:0C:FB:6A:1B:30:A7:74:D8:0D:79:EE:A9:8F:61:EC:92:42:90:8A:93:71:06:26:EB:D7:A9:ED:C4:D7:07:E5\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

const std::string kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
const std::string kPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

std::string with_lf(std::string text) { return std::regex_replace(text, std::regex("\r\n"), "\n"); }

std::vector<std::string> lines_of(const sdp::Media& m, const std::string& name) { return m.attributes_named(name); }

TEST(Sdp, ParsesChromiumTextWithCrlfOrLfAlike) {
  auto crlf = sdp::parse(kChromiumOffer);
  auto lf = sdp::parse(with_lf(kChromiumOffer));
  EXPECT_EQ(sdp::serialize(crlf), sdp::serialize(lf));
  ASSERT_EQ(crlf.media.size(), 3u);
  EXPECT_EQ(crlf.media[0].media, "audio");
  EXPECT_EQ(crlf.media[1].formats, (std::vector<std::string>{"96", "97", "98", "99", "45"}));
  EXPECT_EQ(crlf.media[2].proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(crlf.attribute("extmap-allow-mixed"), "");  // unknown to us, kept
  EXPECT_EQ(crlf.attribute(crlf.media[2], "sctp-port"), "5000");
  EXPECT_EQ(lines_of(crlf.media[0], "candidate").size(), 2u);
  // What we write reads back to the same description.
  EXPECT_EQ(sdp::serialize(sdp::parse(sdp::serialize(crlf))), sdp::serialize(crlf));
}

TEST(Sdp, RefusesTextThatIsNotSdpWithAClearError) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "empty description"},
      {"\r\n\r\n", "empty description"},
      {"hello world", "line 1: not of the form"},
      {"v=1\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n", "line 1: a description must begin with v=0"},
      {"o=- 1 1 IN IP4 127.0.0.1\r\nv=0\r\n", "line 1"},
      {"v=0\r\no=- 1\r\ns=-\r\n", "line 2: o= needs six fields"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nm=video nine UDP/TLS/RTP/SAVPF 96\r\n", "line 4: m= port"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nm=video\r\n", "line 4: m= needs"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\na=\r\n", "line 4: empty attribute"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\na=:96 VP8\r\n", "line 4: attribute without a name"},
      {"v=0\r\ns=-\r\n", "no o= line"},
      {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", "no s= line"},
      {"{\"type\":\"offer\"}", "line 1"},
      {std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n") + "\x01\x02\x03", "line 4"},
  };
  for (const auto& c : cases) {
    try {
      SessionDescription::parse(c.text, SdpType::offer);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("invalid SDP", 0), 0u) << what;
      EXPECT_NE(what.find(c.error), std::string::npos) << "for " << c.text << " got " << what;
    }
  }
}

class Negotiation : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  std::shared_ptr<MediaEngine> engine = std::make_shared<MediaEngine>();

  void SetUp() override {
    engine->register_default_codecs();
    engine->register_header_extension(kTwcc, MediaKind::video);
    engine->register_header_extension(kTwcc, MediaKind::audio);
    engine->register_header_extension(kPlayoutDelay, MediaKind::video);
  }

  std::shared_ptr<PeerConnection> make() { return PeerConnection::create(pool.get_executor(), {}, engine); }
};

TEST_F(Negotiation, AnswerToChromiumTakesVideoAndDataAndRejectsAudio) {
  engine->register_feedback({"transport-cc", ""}, MediaKind::video);
  auto pc = make();
  run(pool, pc->set_remote_description(SessionDescription::parse(kChromiumOffer, SdpType::offer)));
  auto answer = run(pool, pc->create_answer());
  const auto& s = answer.session();
  ASSERT_EQ(s.media.size(), 3u);
  EXPECT_EQ(s.attribute("group"), "BUNDLE 1 2");

  const auto& audio = s.media[0];
  EXPECT_EQ(audio.port, 0);
  EXPECT_EQ(audio.attribute("mid"), "0");

  const auto& video = s.media[1];
  EXPECT_EQ(video.port, 9);
  EXPECT_EQ(video.formats, std::vector<std::string>{"96"});
  EXPECT_EQ(video.attribute("mid"), "1");
  EXPECT_TRUE(video.has("recvonly"));
  EXPECT_TRUE(video.has("rtcp-mux"));
  EXPECT_EQ(lines_of(video, "rtpmap"), std::vector<std::string>{"96 VP8/90000"});
  EXPECT_EQ(lines_of(video, "rtcp-fb"),
            (std::vector<std::string>{"96 goog-remb", "96 transport-cc", "96 ccm fir", "96 nack", "96 nack pli"}));
  // The offerer's extension ids, and only the extensions we know.
  EXPECT_EQ(lines_of(video, "extmap"), (std::vector<std::string>{"3 " + kTwcc, "5 " + kPlayoutDelay}));
  EXPECT_TRUE(lines_of(video, "ssrc").empty());

  const auto& data = s.media[2];
  EXPECT_EQ(data.attribute("sctp-port"), "5000");
  EXPECT_EQ(data.attribute("max-message-size"), "262144");
  for (const auto* m : {&video, &data}) {
    EXPECT_EQ(m->attribute("setup"), "active");
    EXPECT_TRUE(m->has("ice-ufrag") && m->has("ice-pwd"));
    EXPECT_EQ(m->attribute("fingerprint")->rfind("sha-256 ", 0), 0u);
  }

  run(pool, pc->set_local_description(answer));
  auto negotiated = pc->core()->negotiated_media();
  ASSERT_EQ(negotiated.size(), 1u);
  EXPECT_EQ(negotiated[0].mid, "1");
  EXPECT_EQ(negotiated[0].direction, RtpTransceiverDirection::recvonly);
  ASSERT_EQ(negotiated[0].codecs.size(), 1u);
  EXPECT_EQ(negotiated[0].codecs[0].payload_type, 96);
  EXPECT_EQ(negotiated[0].header_extensions, (std::vector<std::pair<int, std::string>>{{3, kTwcc}, {5, kPlayoutDelay}}));
  EXPECT_EQ(negotiated[0].remote_ssrcs, (std::vector<uint32_t>{1111, 2222}));
  run(pool, pc->close());
}

TEST_F(Negotiation, OfferWithAVideoSenderDescribesTheTrack) {
  engine->register_feedback({"transport-cc", ""}, MediaKind::video);
  auto pc = make();
  pc->core()->add_local_video_sender({"rc-screen", "video", 305419896});
  run(pool, pc->create_data_channel("rc"));
  auto offer = run(pool, pc->create_offer());
  const auto& s = offer.session();
  ASSERT_EQ(s.media.size(), 2u);
  EXPECT_EQ(s.attribute("group"), "BUNDLE 0 1");
  EXPECT_EQ(s.attribute("msid-semantic"), " WMS rc-screen");
  const auto& video = s.media[0];
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(video.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_TRUE(video.has("sendonly"));
  EXPECT_EQ(video.attribute("msid"), "rc-screen video");
  EXPECT_EQ(video.attribute("setup"), "actpass");
  EXPECT_EQ(lines_of(video, "extmap"), (std::vector<std::string>{"1 " + kTwcc, "2 " + kPlayoutDelay}));
  EXPECT_EQ(lines_of(video, "rtpmap"), std::vector<std::string>{"96 VP8/90000"});
  EXPECT_EQ(lines_of(video, "rtcp-fb"),
            (std::vector<std::string>{"96 goog-remb", "96 ccm fir", "96 nack", "96 nack pli", "96 transport-cc"}));
  EXPECT_EQ(lines_of(video, "ssrc"),
            (std::vector<std::string>{"305419896 cname:rc-screen", "305419896 msid:rc-screen video"}));
  EXPECT_EQ(s.media[1].media, "application");
  // The text reads back as SDP.
  EXPECT_NO_THROW(SessionDescription::parse(offer.sdp(), SdpType::offer));
  run(pool, pc->close());
}

TEST_F(Negotiation, LocalDescriptionAfterGatheringCarriesEveryCandidate) {
  auto pc = make();
  run(pool, pc->create_data_channel("rc"));
  auto gathered = pc->gathering_complete();  // obtained before the description is set
  auto offer = run(pool, pc->create_offer());
  EXPECT_EQ(offer.sdp().find("a=candidate:"), std::string::npos);
  run(pool, pc->set_local_description(offer));
  run(pool, std::move(gathered));
  auto local = pc->local_description();
  ASSERT_TRUE(local);
  const auto& m = local->session().media.at(0);
  EXPECT_FALSE(lines_of(m, "candidate").empty()) << local->sdp();
  EXPECT_TRUE(m.has("end-of-candidates"));
  for (const auto& c : lines_of(m, "candidate")) EXPECT_NE(c.find(" typ host"), std::string::npos) << c;
  run(pool, pc->close());
}

TEST_F(Negotiation, DescriptionsOutOfOrderOrIncompleteAreRefused) {
  auto pc = make();
  std::string answer_text = with_lf(kChromiumOffer);
  EXPECT_THROW(run(pool, pc->set_remote_description(SessionDescription::parse(answer_text, SdpType::answer))),
               std::runtime_error);
  EXPECT_THROW(run(pool, pc->create_answer()), std::runtime_error);

  std::string no_fingerprint = std::regex_replace(std::string(kChromiumOffer), std::regex("a=fingerprint:[^\r]*\r\n"), "");
  try {
    run(pool, pc->set_remote_description(SessionDescription::parse(no_fingerprint, SdpType::offer)));
    ADD_FAILURE() << "an offer without a fingerprint was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("fingerprint"), std::string::npos) << e.what();
  }
  std::string bad_fingerprint = std::regex_replace(std::string(kChromiumOffer), std::regex("sha-256 66:0C"), "sha-256 6Z:0C");
  EXPECT_THROW(run(pool, pc->set_remote_description(SessionDescription::parse(bad_fingerprint, SdpType::offer))),
               std::invalid_argument);
  // The connection is still usable after refused descriptions.
  run(pool, pc->set_remote_description(SessionDescription::parse(kChromiumOffer, SdpType::offer)));
  EXPECT_NO_THROW(run(pool, pc->create_answer()));
  run(pool, pc->close());
}

}  // namespace
}  // namespace rtc
