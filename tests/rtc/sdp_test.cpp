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

// An offer as Firefox writes it when it shares its screen: video only sent, the fingerprint at
// session level, and the playout-delay extension marked as one it only receives.
constexpr const char* kFirefoxOffer =
    "v=0\r\n"
    "o=mozilla...THIS_IS_SDPARTA-115.6.0 4627458385458429349 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 3B:C5:0E:4D:A1:58:91:F0:27:6C:93:2A:7E:D4:08:BB:15:62:C9:3F:A0:7D:E1:84:56:2B:9C:F3:0A:71:D8:46\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=ice-options:trickle\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:0 1 UDP 2122252543 127.0.0.1 41234 typ host\r\n"
    "a=sendonly\r\n"
    "a=end-of-candidates\r\n"
    "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:5 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:6/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"
    "a=fmtp:120 max-fs=12288;max-fr=60\r\n"
    "a=fmtp:124 apt=120\r\n"
    "a=fmtp:121 max-fs=12288;max-fr=60\r\n"
    "a=fmtp:125 apt=121\r\n"
    "a=fmtp:127 apt=126\r\n"
    "a=ice-pwd:9d3a0c1b7e5f42a68c9d0e1f2a3b4c5d\r\n"
    "a=ice-ufrag:7f2c9a41\r\n"
    "a=mid:0\r\n"
    "a=msid:{5c1e2d3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5} {0a1b2c3d-4e5f-6a7b-8c9d-e0f1a2b3c4d5}\r\n"
    "a=rtcp-fb:120 nack\r\n"
    "a=rtcp-fb:120 nack pli\r\n"
    "a=rtcp-fb:120 ccm fir\r\n"
    "a=rtcp-fb:120 goog-remb\r\n"
    "a=rtcp-fb:120 transport-cc\r\n"
    "a=rtcp-fb:121 nack\r\n"
    "a=rtcp-fb:121 nack pli\r\n"
    "a=rtcp-fb:126 nack\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:120 VP8/90000\r\n"
    "a=rtpmap:124 rtx/90000\r\n"
    "a=rtpmap:121 VP9/90000\r\n"
    "a=rtpmap:125 rtx/90000\r\n"
    "a=rtpmap:126 H264/90000\r\n"
    "a=rtpmap:127 rtx/90000\r\n"
    "a=setup:actpass\r\n"
    "a=ssrc:2542337424 cname:{8a9b0c1d-2e3f-4a5b-6c7d-8e9fa0b1c2d3}\r\n"
    "a=ssrc:3210987654 cname:{8a9b0c1d-2e3f-4a5b-6c7d-8e9fa0b1c2d3}\r\n"
    "a=ssrc-group:FID 2542337424 3210987654\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=sendrecv\r\n"
    "a=ice-pwd:9d3a0c1b7e5f42a68c9d0e1f2a3b4c5d\r\n"
    "a=ice-ufrag:7f2c9a41\r\n"
    "a=mid:1\r\n"
    "a=setup:actpass\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:1073741823\r\n";

// These URIs must match the extmap text in both offers character for character: the tests register
// them with the engine and then look for them in the answers.
const std::string kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
const std::string kPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Turns every CRLF into a bare LF, so that one constant serves for both line endings.
std::string with_lf(std::string text) { return std::regex_replace(text, std::regex("\r\n"), "\n"); }

std::vector<std::string> lines_of(const sdp::Media& m, const std::string& name) { return m.attributes_named(name); }

TEST(Sdp, ParsesChromiumTextWithCrlfOrLfAlike) {
  auto crlf = sdp::parse(kChromiumOffer);
  auto lf = sdp::parse(with_lf(kChromiumOffer));
  // Both descriptions are written out again and the texts compared, so a carriage return left in a
  // value of only one of them would show.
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
      // Only std::invalid_argument is caught below: another exception type would leave the loop
      // and fail the test. ADD_FAILURE does not stop the test, so the remaining cases still run.
      SessionDescription::parse(c.text, SdpType::offer);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("invalid SDP", 0), 0u) << what;
      EXPECT_NE(what.find(c.error), std::string::npos) << "for " << c.text << " got " << what;
    }
  }
}

// Fixture for tests that take PeerConnections through offer and answer. Each test gets its own
// pool and engine; it adds what else it needs to the engine, then calls make(), and run() carries
// out each asynchronous step on the pool and returns its result.
class Negotiation : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  std::shared_ptr<MediaEngine> engine = std::make_shared<MediaEngine>();

  // The order of registration sets the extension ids in our own offers: kTwcc gets 1 and
  // kPlayoutDelay 2, since registering kTwcc again for audio takes no further id. The tests that
  // make an offer expect these ids, so a changed order breaks them.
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
  // The answer is made from the remote offer, so this must come before create_answer, which throws
  // otherwise.
  run(pool, pc->set_remote_description(SessionDescription::parse(kChromiumOffer, SdpType::offer)));
  auto answer = run(pool, pc->create_answer());
  const auto& s = answer.session();
  ASSERT_EQ(s.media.size(), 3u);
  // The group leaves out mid 0, because a rejected section cannot be part of the bundle.
  EXPECT_EQ(s.attribute("group"), "BUNDLE 1 2");

  const auto& audio = s.media[0];
  // Port 0 rejects a section. The section itself must stay, as SDP matches the sections of an
  // answer to those of the offer by position.
  EXPECT_EQ(audio.port, 0);
  EXPECT_EQ(audio.attribute("mid"), "0");

  const auto& video = s.media[1];
  EXPECT_EQ(video.port, 9);
  // Of the five offered formats only VP8 is kept: VP9, AV1 and both rtx formats fall away.
  EXPECT_EQ(video.formats, std::vector<std::string>{"96"});
  EXPECT_EQ(video.attribute("mid"), "1");
  // The offer says sendrecv, but this side has no track to send, so only receiving remains.
  EXPECT_TRUE(video.has("recvonly"));
  EXPECT_TRUE(video.has("rtcp-mux"));
  EXPECT_EQ(lines_of(video, "rtpmap"), std::vector<std::string>{"96 VP8/90000"});
  // The answer lists feedback in the offer's order, with transport-cc second; in our own offer it
  // comes last, after the default types.
  EXPECT_EQ(lines_of(video, "rtcp-fb"),
            (std::vector<std::string>{"96 goog-remb", "96 transport-cc", "96 ccm fir", "96 nack", "96 nack pli"}));
  // The offerer's extension ids, and only the extensions we know.
  EXPECT_EQ(lines_of(video, "extmap"), (std::vector<std::string>{"3 " + kTwcc, "5 " + kPlayoutDelay}));
  // The ssrc lines announce what a side sends, and this side sends no media.
  EXPECT_TRUE(lines_of(video, "ssrc").empty());

  const auto& data = s.media[2];
  EXPECT_EQ(data.attribute("sctp-port"), "5000");
  EXPECT_EQ(data.attribute("max-message-size"), "262144");
  for (const auto* m : {&video, &data}) {
    // The offer's actpass leaves the choice of DTLS role to the answerer; active means that this
    // side opens the handshake.
    EXPECT_EQ(m->attribute("setup"), "active");
    EXPECT_TRUE(m->has("ice-ufrag") && m->has("ice-pwd"));
    EXPECT_EQ(m->attribute("fingerprint")->rfind("sha-256 ", 0), 0u);
  }

  run(pool, pc->set_local_description(answer));
  auto negotiated = pc->core()->negotiated_media();
  // There is one entry: the rejected audio is left out, and the data section is not RTP media.
  ASSERT_EQ(negotiated.size(), 1u);
  EXPECT_EQ(negotiated[0].mid, "1");
  EXPECT_EQ(negotiated[0].direction, RtpTransceiverDirection::recvonly);
  ASSERT_EQ(negotiated[0].codecs.size(), 1u);
  EXPECT_EQ(negotiated[0].codecs[0].payload_type, 96);
  // The ids are the offerer's 3 and 5, not the 1 and 2 of our own offers. An Extmap written
  // without a direction means sendrecv.
  EXPECT_EQ(negotiated[0].header_extensions, (std::vector<internal::Extmap>{{3, kTwcc}, {5, kPlayoutDelay}}));
  // 1111 has two ssrc lines in the offer, cname and msid, yet is listed once. 2222, the second
  // stream of the FID group, is listed although the rtx format was not taken.
  EXPECT_EQ(negotiated[0].remote_ssrcs, (std::vector<uint32_t>{1111, 2222}));
  run(pool, pc->close());
}

// The answer mirrors each offered extension's direction (RFC 8285): what the offerer only sends we
// only receive, what it only receives we only send, inactive stays inactive, and an extension
// usable both ways is answered in the directions our engine registered it for.
TEST(ExtensionDirections, TheAnswerMirrorsTheOfferWithinWhatTheEngineAllows) {
  struct Case {
    const char* offered;  // after the id in the offer's extmap line
    // An empty value registers the extension without a direction, so the offer alone decides.
    std::optional<RtpTransceiverDirection> engine;
    const char* answered;  // after the id in the answer's
    RtpTransceiverDirection ours;
  };
  using D = RtpTransceiverDirection;
  // The offered direction is turned round, then cut down to what the engine allows. Offered
  // /recvonly becomes sendonly for us; an engine limited to recvonly has nothing in common with
  // that, so the answer is /inactive. An offer without a suffix means sendrecv, of which the same
  // engine leaves recvonly. A result of sendrecv is written with no suffix.
  const Case cases[] = {
      {"", std::nullopt, "", D::sendrecv},
      {"/sendrecv", std::nullopt, "", D::sendrecv},
      {"/sendonly", std::nullopt, "/recvonly", D::recvonly},
      {"/recvonly", std::nullopt, "/sendonly", D::sendonly},
      {"/inactive", std::nullopt, "/inactive", D::inactive},
      {"", D::recvonly, "/recvonly", D::recvonly},
      {"/sendonly", D::recvonly, "/recvonly", D::recvonly},
      {"/recvonly", D::recvonly, "/inactive", D::inactive},
      {"/recvonly", D::sendonly, "/sendonly", D::sendonly},
  };
  boost::asio::thread_pool pool{2};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("offered \"") + c.offered + "\", engine " + (c.engine ? to_string(*c.engine) : "any"));
    // A new engine for each case keeps the direction registered in one from reaching the next; the
    // thread pool can be shared.
    auto engine = std::make_shared<MediaEngine>();
    engine->register_default_codecs();
    engine->register_header_extension(kTwcc, MediaKind::video);
    engine->register_header_extension(kPlayoutDelay, MediaKind::video, c.engine);
    auto pc = PeerConnection::create(pool.get_executor(), {}, engine);
    // Only the playout-delay line has id 5. The space in the pattern marks the end of the id, and
    // the case's suffix goes in before it, so for /sendonly the line begins a=extmap:5/sendonly.
    const std::string offer = std::regex_replace(std::string(kChromiumOffer), std::regex("a=extmap:5 "),
                                                 std::string("a=extmap:5") + c.offered + " ");
    run(pool, pc->set_remote_description(SessionDescription::parse(offer, SdpType::offer)));
    auto answer = run(pool, pc->create_answer());
    // kTwcc is offered unchanged in each case, which shows that a direction on one extension does
    // not touch the other.
    EXPECT_EQ(lines_of(answer.session().media[1], "extmap"),
              (std::vector<std::string>{"3 " + kTwcc, std::string("5") + c.answered + " " + kPlayoutDelay}));
    run(pool, pc->set_local_description(answer));
    // The direction is stored as seen from our side: an extension offered as /sendonly is kept as
    // recvonly.
    EXPECT_EQ(pc->core()->negotiated_media().at(0).header_extensions,
              (std::vector<internal::Extmap>{{3, kTwcc, D::sendrecv}, {5, kPlayoutDelay, c.ours}}));
    run(pool, pc->close());
  }
}

// Firefox sharing its screen: it only sends video and only receives the playout delay, so the
// viewer answers that extension as one it only sends (Firefox refuses an answer that says
// sendrecv there) and takes the transport-wide numbers, offered without a direction, both ways.
TEST_F(Negotiation, AnswerToFirefoxMirrorsItsReceiveOnlyExtension) {
  engine->register_feedback({"transport-cc", ""}, MediaKind::video);
  auto pc = make();
  // The only fingerprint in this offer stands at session level, so accepting it shows that
  // sections without one of their own are covered by the session's.
  run(pool, pc->set_remote_description(SessionDescription::parse(kFirefoxOffer, SdpType::offer)));
  auto answer = run(pool, pc->create_answer());
  const auto& video = answer.session().media.at(0);
  EXPECT_TRUE(video.has("recvonly"));
  EXPECT_EQ(video.formats, std::vector<std::string>{"120"});
  // Ids 3, 4 and 5 name extensions the engine was not given and are dropped. The other two keep
  // Firefox's ids and order.
  EXPECT_EQ(lines_of(video, "extmap"), (std::vector<std::string>{"6/sendonly " + kPlayoutDelay, "7 " + kTwcc}));
  EXPECT_EQ(answer.session().media.at(1).attribute("sctp-port"), "5000");
  // The text we hand back reads as SDP again, extmap lines and all.
  EXPECT_NO_THROW(SessionDescription::parse(answer.sdp(), SdpType::answer));
  run(pool, pc->set_local_description(answer));
  auto negotiated = pc->core()->negotiated_media();
  ASSERT_EQ(negotiated.size(), 1u);
  EXPECT_EQ(negotiated[0].direction, RtpTransceiverDirection::recvonly);
  EXPECT_EQ(negotiated[0].header_extensions,
            (std::vector<internal::Extmap>{{6, kPlayoutDelay, RtpTransceiverDirection::sendonly},
                                           {7, kTwcc, RtpTransceiverDirection::sendrecv}}));
  // Both values are above 2147483647, so SSRCs have to be read as unsigned 32-bit numbers.
  EXPECT_EQ(negotiated[0].remote_ssrcs, (std::vector<uint32_t>{2542337424u, 3210987654u}));
  run(pool, pc->close());
}

// Our offer, answered with directions on the extensions: each ends up as what both allow us (the
// answerer's recvonly means we send it), and a malformed extmap line of the answer is passed over.
TEST_F(Negotiation, TheOfferersExtensionsFollowTheAnswersDirections) {
  using D = RtpTransceiverDirection;
  // On the left is the suffix put into the answer, on the right the direction the offerer must end
  // up with.
  const std::pair<const char*, D> cases[] = {
      {"", D::sendrecv}, {"/recvonly", D::sendonly}, {"/sendonly", D::recvonly}, {"/inactive", D::inactive}};
  for (const auto& [answered, ours] : cases) {
    SCOPED_TRACE(std::string("answered \"") + answered + "\"");
    auto a = make();
    auto b = make();
    // Only a gets a sender, so video flows from a to b and the direction a negotiates below is
    // sendonly.
    a->core()->add_local_video_sender({"rc-screen", "video", 305419896});
    auto offer = run(pool, a->create_offer());
    run(pool, a->set_local_description(offer));
    run(pool, b->set_remote_description(SessionDescription::parse(offer.sdp(), SdpType::offer)));
    auto answer = run(pool, b->create_answer());
    // The answer is edited as text before a reads it, to play an answerer with other directions; b
    // never applies the edited text. Id 2 is kPlayoutDelay, from the order of registration in
    // SetUp.
    std::string text = std::regex_replace(answer.sdp(), std::regex("a=extmap:2 "), std::string("a=extmap:2") + answered + " ");
    // A malformed line and one for an extension the offer did not name are not taken.
    text = std::regex_replace(text, std::regex("a=extmap:1 "),
                              "a=extmap:x/sideways urn:example:broken\r\na=extmap:7 urn:example:unoffered\r\na=extmap:1 ");
    run(pool, a->set_remote_description(SessionDescription::parse(text, SdpType::answer)));
    auto negotiated = a->core()->negotiated_media();
    ASSERT_EQ(negotiated.size(), 1u);
    EXPECT_EQ(negotiated[0].direction, D::sendonly);
    EXPECT_EQ(negotiated[0].header_extensions,
              (std::vector<internal::Extmap>{{1, kTwcc, D::sendrecv}, {2, kPlayoutDelay, ours}}));
    run(pool, a->close());
    run(pool, b->close());
  }
}

TEST_F(Negotiation, OfferWithAVideoSenderDescribesTheTrack) {
  engine->register_feedback({"transport-cc", ""}, MediaKind::video);
  auto pc = make();
  // The two names become the msid, stream first and then track; the number is the SSRC that the
  // ssrc lines must carry.
  pc->core()->add_local_video_sender({"rc-screen", "video", 305419896});
  // The channel is created before the offer, so that the offer has an application section, with
  // mid 1.
  run(pool, pc->create_data_channel("rc"));
  auto offer = run(pool, pc->create_offer());
  const auto& s = offer.session();
  ASSERT_EQ(s.media.size(), 2u);
  EXPECT_EQ(s.attribute("group"), "BUNDLE 0 1");
  // The value is all that follows the colon, including the space that Chromium also writes there.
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
  // No candidates have been gathered for this offer yet, so its text must have none.
  EXPECT_EQ(offer.sdp().find("a=candidate:"), std::string::npos);
  run(pool, pc->set_local_description(offer));
  run(pool, std::move(gathered));
  // The candidates are in the connection's own copy of the description, so it is fetched again
  // here rather than read from offer.
  auto local = pc->local_description();
  ASSERT_TRUE(local);
  const auto& m = local->session().media.at(0);
  EXPECT_FALSE(lines_of(m, "candidate").empty()) << local->sdp();
  // This marks the list as complete, so that the peer need not wait for more candidates.
  EXPECT_TRUE(m.has("end-of-candidates"));
  for (const auto& c : lines_of(m, "candidate")) EXPECT_NE(c.find(" typ host"), std::string::npos) << c;
  run(pool, pc->close());
}

// Two kinds of refusal are told apart: a step taken in the wrong state throws std::runtime_error,
// a description with missing or bad content std::invalid_argument. One connection goes through
// them all, so a refusal must not leave it half changed.
TEST_F(Negotiation, DescriptionsOutOfOrderOrIncompleteAreRefused) {
  auto pc = make();
  std::string answer_text = with_lf(kChromiumOffer);
  EXPECT_THROW(run(pool, pc->set_remote_description(SessionDescription::parse(answer_text, SdpType::answer))),
               std::runtime_error);
  EXPECT_THROW(run(pool, pc->create_answer()), std::runtime_error);

  // Each of the three sections has its own fingerprint line and the session has none, so replacing
  // every match leaves the offer without any. [^\r]* stops at the end of the line.
  std::string no_fingerprint = std::regex_replace(std::string(kChromiumOffer), std::regex("a=fingerprint:[^\r]*\r\n"), "");
  // A try block is used here rather than EXPECT_THROW because the message has to name what is
  // missing.
  try {
    run(pool, pc->set_remote_description(SessionDescription::parse(no_fingerprint, SdpType::offer)));
    ADD_FAILURE() << "an offer without a fingerprint was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("fingerprint"), std::string::npos) << e.what();
  }
  // Z is not a hex digit. The parse is inside the checked expression, so the error may come from
  // there or from set_remote_description.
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
