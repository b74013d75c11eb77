// Offers and answers: the SDP this stack writes, and what it takes from the peer's.
#include "peer_connection_core.h"
#include "internal/ascii.h"
#include "internal/direction.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace rtc::internal {

namespace {

// Writes SDP offers and answers from the media engine's codecs, the local video senders and the
// data channel flag, and reads an offer and answer pair back into the connection's negotiated
// state. build_offer puts the video sections first and the data section last; build_answer walks
// the offered sections and takes or rejects them one by one; with_candidates adds the gathered
// candidates to a session. negotiate pairs the two descriptions by position, so an answer has to
// keep the offer's section order. Port 0 marks a rejected section, which with_candidates and
// negotiate skip.
constexpr size_t kLocalMaxMessageSize = 262144;
constexpr size_t kUnlimitedMessageSize = 1 << 20;  // "0" from the peer: bounded by our send buffer

// Matching on a part of the protocol accepts both "UDP/DTLS/SCTP" and the older "DTLS/SCTP".
bool is_data_section(const sdp::Media& m) { return m.media == "application" && m.proto.find("SCTP") != std::string::npos; }
bool is_rtp_section(const sdp::Media& m) { return m.proto.find("RTP/") != std::string::npos; }

// The first attribute that names a direction wins. Nothing is returned when the section names
// none, and the callers then assume sendrecv, the SDP default.
std::optional<RtpTransceiverDirection> direction_of(const sdp::Media& m) {
  for (const auto& a : m.attributes)
    if (auto d = parse_direction(a.name)) return d;
  return std::nullopt;
}

// "96 VP8/90000" gives "96" here and "VP8/90000" from after_first_token. Without a space this
// returns the whole text and the other an empty string.
std::string first_token(const std::string& text) { return text.substr(0, text.find(' ')); }
std::string after_first_token(const std::string& text) {
  auto space = text.find(' ');
  return space == std::string::npos ? std::string() : text.substr(space + 1);
}

// The value of an "a=extmap:" line, "<id>[/<direction>] <URI> [<attributes>]", in the direction its
// writer uses it (sendrecv when it names none); nothing when it is malformed or its id is not one an
// RTP header can carry (1 to 255).
std::optional<Extmap> parse_extmap(const std::string& value) {
  // For "3/sendonly urn:x" the key is "3/sendonly", the id "3" and the URI "urn:x"; attributes
  // after the URI are ignored.
  const std::string key = first_token(value);
  Extmap e;
  e.uri = first_token(after_first_token(value));
  const std::string id = key.substr(0, key.find('/'));
  // Three digits at most keep std::stoi below from overflowing, and the digit check keeps out
  // signs and blanks that it would accept.
  if (e.uri.empty() || id.empty() || id.size() > 3 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  e.id = std::stoi(id);
  if (e.id < 1 || e.id > 255) return std::nullopt;
  // The key is longer than the id only when a slash follows, and the + 1 steps over it. An unknown
  // direction rejects the whole line instead of falling back to sendrecv.
  if (key.size() > id.size()) {
    auto direction = parse_direction(std::string_view(key).substr(id.size() + 1));
    if (!direction) return std::nullopt;
    e.direction = *direction;
  }
  return e;
}

std::vector<Extmap> extmaps_of(const sdp::Media& m) {
  std::vector<Extmap> out;
  for (const auto& value : m.attributes_named("extmap"))
    if (auto e = parse_extmap(value)) out.push_back(std::move(*e));
  return out;
}

// The line for an extension we use in this direction; sendrecv, the default, is not written.
std::string extmap_value(const Extmap& e) {
  // Id 3 used sendonly gives "3/sendonly urn:x"; used sendrecv it gives "3 urn:x". parse_extmap
  // reads both forms back.
  std::string key = std::to_string(e.id);
  if (e.direction != RtpTransceiverDirection::sendrecv) key += std::string("/") + to_string(e.direction);
  return key + " " + e.uri;
}

// Shared by offers and answers. A null sender means that we send nothing in this section, so the
// msid and ssrc lines are left out.
void add_video_body(sdp::Media& m, const std::vector<RtpCodecParameters>& codecs, const std::vector<Extmap>& extensions,
                    RtpTransceiverDirection direction, const LocalVideoSender* sender) {
  for (const auto& e : extensions) m.add("extmap", extmap_value(e));
  m.add(to_string(direction));
  if (sender) m.add("msid", sender->stream_id + " " + sender->track_id);
  m.add("rtcp-mux");
  m.add("rtcp-rsize");
  for (const auto& codec : codecs) {
    std::string pt = std::to_string(codec.payload_type);
    // "video/H264" becomes "H264". A type without a slash is kept whole, since npos + 1 wraps to
    // 0.
    std::string name = codec.mime_type.substr(codec.mime_type.find('/') + 1);
    std::string rtpmap = pt + " " + name + "/" + std::to_string(codec.clock_rate);
    if (codec.channels > 1) rtpmap += "/" + std::to_string(codec.channels);
    m.add("rtpmap", rtpmap);
    // Feedback without a parameter must not end in a space: "96 nack" against "96 nack pli". A
    // trailing space would be read back as part of the value.
    for (const auto& fb : codec.rtcp_feedback) m.add("rtcp-fb", pt + " " + fb.type + (fb.parameter.empty() ? "" : " " + fb.parameter));
    if (!codec.sdp_fmtp_line.empty()) m.add("fmtp", pt + " " + codec.sdp_fmtp_line);
  }
  if (sender) {
    std::string ssrc = std::to_string(sender->ssrc);
    // Both lines start with the SSRC, which is how negotiate later finds our local SSRCs in our
    // own description. The stream id doubles as the CNAME.
    m.add("ssrc", ssrc + " cname:" + sender->stream_id);
    m.add("ssrc", ssrc + " msid:" + sender->stream_id + " " + sender->track_id);
  }
}

sdp::Media new_section(const std::string& media, const std::string& proto, std::vector<std::string> formats) {
  sdp::Media m;
  m.media = media;
  m.port = 9;
  m.proto = proto;
  m.formats = std::move(formats);
  m.other_lines.push_back("c=IN IP4 0.0.0.0");
  return m;
}

// The session attributes both descriptions end with: one bundle of every section taken, and our streams.
void add_bundle_and_streams(sdp::Session& session, const std::vector<std::string>& mids,
                            const std::set<std::string>& streams) {
  // Mids 0 and 1 give "BUNDLE 0 1". Rejected sections must not be passed in, as they have no
  // transport to share.
  std::string bundle = "BUNDLE";
  for (const auto& mid : mids) bundle += " " + mid;
  session.attributes.push_back({"group", bundle});
  // The leading space is part of the customary form "msid-semantic: WMS". The set names a stream
  // once even when several tracks belong to it.
  std::string semantic = " WMS";
  for (const auto& s : streams) semantic += " " + s;
  session.attributes.push_back({"msid-semantic", semantic});
}

}  // namespace

// The bundled sections share one transport, so each of them repeats the same ICE credentials and
// fingerprint. The setup value is the caller's: actpass in an offer, active or passive in an
// answer.
void PeerConnectionCore::add_transport_attributes(sdp::Media& m, const std::string& setup) const {
  if (is_rtp_section(m)) m.add("rtcp", "9 IN IP4 0.0.0.0");
  m.add("ice-ufrag", ice_->local_ufrag());
  m.add("ice-pwd", ice_->local_pwd());
  m.add("fingerprint", certificate_->fingerprint().to_sdp());
  m.add("setup", setup);
}

sdp::Session PeerConnectionCore::build_offer() const {
  sdp::Session session;
  // The version in the origin line must rise with each new description of the session. version_ is
  // mutable so that this const method can advance it, and build_answer draws from the same
  // counter.
  session.origin = "- " + std::to_string(session_id_) + " " + std::to_string(version_++) + " IN IP4 127.0.0.1";
  session.other_lines.push_back("t=0 0");
  std::vector<std::string> mids;
  std::set<std::string> streams;
  int next_mid = 0;

  // One section per sender, with mids counted across video and data: two senders and a data
  // channel get 0, 1 and 2.
  for (const auto& sender : video_senders_) {
    auto codecs = media_engine_->codecs(MediaKind::video);
    std::vector<std::string> formats;
    for (const auto& c : codecs) formats.push_back(std::to_string(c.payload_type));
    // This m-line sends: the extensions the engine can send, in the directions it allows.
    std::vector<Extmap> extensions;
    // Ids start at 1 in each section, 0 being no valid id. The counter moves only for extensions
    // that are written, so a receive-only one leaves no gap.
    int id = 1;
    for (const auto& e : media_engine_->header_extensions(MediaKind::video)) {
      const auto direction = e.direction.value_or(RtpTransceiverDirection::sendrecv);
      if (sends(direction)) extensions.push_back({id++, e.uri, direction});
    }
    auto m = new_section("video", "UDP/TLS/RTP/SAVPF", formats);
    // With actpass the answerer chooses the DTLS role.
    add_transport_attributes(m, "actpass");
    std::string mid = std::to_string(next_mid++);
    m.add("mid", mid);
    add_video_body(m, codecs, extensions, RtpTransceiverDirection::sendonly, &sender);
    session.media.push_back(std::move(m));
    mids.push_back(mid);
    streams.insert(sender.stream_id);
  }
  // Without a data channel created beforehand the offer has no data section, and SCTP is not
  // negotiated from it.
  if (data_channel_wanted_) {
    auto m = new_section("application", "UDP/DTLS/SCTP", {"webrtc-datachannel"});
    add_transport_attributes(m, "actpass");
    std::string mid = std::to_string(next_mid++);
    m.add("mid", mid);
    m.add("sctp-port", "5000");
    m.add("max-message-size", std::to_string(kLocalMaxMessageSize));
    session.media.push_back(std::move(m));
    mids.push_back(mid);
  }
  add_bundle_and_streams(session, mids, streams);
  return session;
}

namespace {

// Our DTLS role against the offered one: passive towards an active offerer, else active.
std::string answer_setup(const sdp::Session& offer) {
  // The first section speaks for the whole offer, because the bundle has a single DTLS connection.
  // An offer without sections or without a setup value counts as actpass, which makes us active.
  const std::string offered = ascii_lowercase(
      offer.media.empty() ? "actpass" : offer.attribute(offer.media[0], "setup").value_or("actpass"));
  return offered == "active" ? "passive" : "active";
}

// What follows the transport attributes in our data section, in the form the offer used.
void add_data_body(sdp::Media& m, const sdp::Media& om, const std::string& mid) {
  m.add("mid", mid);
  // An offer without sctp-port uses the older form, in which an sctpmap line describes the port
  // given as the section's format.
  if (om.has("sctp-port")) m.add("sctp-port", "5000");
  else m.add("sctpmap", "5000 webrtc-datachannel 1024");
  m.add("max-message-size", std::to_string(kLocalMaxMessageSize));
}

// The engine's codec for one offered format, with the offer's payload type, the feedback both sides
// support and the offer's fmtp line; nothing when the format has no rtpmap or the engine lacks it.
std::optional<RtpCodecParameters> agreed_codec(const sdp::Media& om, const std::string& format,
                                               const std::vector<RtpCodecParameters>& engine_codecs) {
  std::optional<std::string> rtpmap;
  // If a format has several rtpmap lines, the last one counts.
  for (const auto& value : om.attributes_named("rtpmap"))
    if (first_token(value) == format) rtpmap = after_first_token(value);
  if (!rtpmap) return std::nullopt;
  // For "VP8/90000" the name is "vp8" and the clock "90000"; in "opus/48000/2" the channel count
  // is cut off and not compared. Without a slash the clock stays empty and matches no engine
  // codec.
  std::string name = ascii_lowercase(rtpmap->substr(0, rtpmap->find('/')));
  std::string clock = rtpmap->find('/') == std::string::npos ? "" : rtpmap->substr(rtpmap->find('/') + 1);
  clock = clock.substr(0, clock.find('/'));
  for (const auto& ec : engine_codecs) {
    std::string engine_name = ascii_lowercase(ec.mime_type.substr(ec.mime_type.find('/') + 1));
    // The clock rates are compared as text, so a malformed one from the peer fails to match
    // instead of throwing.
    if (engine_name != name || std::to_string(ec.clock_rate) != clock) continue;
    RtpCodecParameters codec = ec;
    // The offer's number replaces the engine's, since the offerer has bound that number to this
    // codec.
    codec.payload_type = static_cast<uint8_t>(std::stoi(format));
    codec.rtcp_feedback.clear();
    for (const auto& value : om.attributes_named("rtcp-fb")) {
      std::string pt = first_token(value);
      // A payload type of "*" applies the feedback to all formats of the section.
      if (pt != format && pt != "*") continue;
      std::string rest = after_first_token(value);
      RtcpFeedback fb{first_token(rest), after_first_token(rest)};
      // The first search keeps what the engine supports too; the second drops repeats, as when "*
      // nack" and "96 nack" both match format 96.
      if (std::find(ec.rtcp_feedback.begin(), ec.rtcp_feedback.end(), fb) != ec.rtcp_feedback.end() &&
          std::find(codec.rtcp_feedback.begin(), codec.rtcp_feedback.end(), fb) == codec.rtcp_feedback.end())
        codec.rtcp_feedback.push_back(fb);
    }
    // Without an fmtp line in the offer this stays empty; the engine's own line is not put in its
    // place.
    codec.sdp_fmtp_line.clear();
    for (const auto& value : om.attributes_named("fmtp"))
      if (first_token(value) == format) codec.sdp_fmtp_line = after_first_token(value);
    return codec;
  }
  return std::nullopt;
}

// The result follows the offer's format order, which is its order of preference. Formats we lack
// are left out: from 96 and 97 with only 96 known, the answer lists 96. An empty result makes
// build_answer reject the section.
std::vector<RtpCodecParameters> agreed_codecs(const sdp::Media& om,
                                              const std::vector<RtpCodecParameters>& engine_codecs) {
  std::vector<RtpCodecParameters> codecs;
  for (const auto& format : om.formats)
    if (auto codec = agreed_codec(om, format, engine_codecs)) codecs.push_back(std::move(*codec));
  return codecs;
}

// The offered header extensions the engine knows, with the offer's ids, each answered in a direction
// the offer allows (what the offerer sends we may receive, what it receives we may send: RFC 8285)
// and the engine supports; a malformed extmap line is left out.
std::vector<Extmap> agreed_extensions(const sdp::Media& om, const std::vector<RtpHeaderExtension>& engine_extensions) {
  std::vector<Extmap> extensions;
  for (Extmap offered : extmaps_of(om))
    for (const auto& e : engine_extensions)
      if (e.uri == offered.uri) {
        // An extension offered sendonly becomes recvonly on our side, and stays so when the engine
        // sets no direction, because that counts as sendrecv.
        offered.direction =
            common(reversed(offered.direction), e.direction.value_or(RtpTransceiverDirection::sendrecv));
        extensions.push_back(std::move(offered));
        break;
      }
  return extensions;
}

// What we answer: we send when we have a track for a peer that receives, we receive what the peer sends.
RtpTransceiverDirection answer_direction(RtpTransceiverDirection offered, bool we_send) {
  // With an offer of sendrecv we answer sendrecv if we have a track and recvonly if not. An offer
  // of recvonly gives sendonly with a track and inactive without one.
  return direction_from(we_send && receives(offered), sends(offered));
}

// A section this stack does not take: rejected with port 0.
sdp::Media rejected_section(const sdp::Media& om, const std::string& mid) {
  sdp::Media m;
  m.media = om.media;
  m.port = 0;
  m.proto = om.proto;
  // An m-line needs at least one format, so "0" stands in when the offer listed none.
  m.formats = om.formats.empty() ? std::vector<std::string>{"0"} : om.formats;
  m.other_lines.push_back("c=IN IP4 0.0.0.0");
  m.add("mid", mid);
  m.add("inactive");
  return m;
}

}  // namespace

// Adds exactly one section for each offered one, taken or rejected, so that index i means the same
// section in both descriptions. Only taken sections enter the bundle.
sdp::Session PeerConnectionCore::build_answer(const sdp::Session& offer) const {
  sdp::Session session;
  session.origin = "- " + std::to_string(session_id_) + " " + std::to_string(version_++) + " IN IP4 127.0.0.1";
  session.other_lines.push_back("t=0 0");
  const std::string setup = answer_setup(offer);
  std::vector<std::string> mids;
  std::set<std::string> streams;
  size_t sender_index = 0;
  bool data_taken = false;

  for (size_t index = 0; index < offer.media.size(); ++index) {
    const auto& om = offer.media[index];
    // A section without a mid gets its index as a name, so that the bundle line can still refer to
    // it.
    std::string mid = om.attribute("mid").value_or(std::to_string(index));
    // There is one SCTP association, so the first usable data section is taken and later ones are
    // rejected below.
    if (om.port != 0 && is_data_section(om) && !data_taken) {
      auto m = new_section("application", om.proto, om.formats);
      add_transport_attributes(m, setup);
      add_data_body(m, om, mid);
      session.media.push_back(std::move(m));
      mids.push_back(mid);
      data_taken = true;
      continue;
    }
    if (om.port != 0 && om.media == "video" && is_rtp_section(om)) {
      auto codecs = agreed_codecs(om, media_engine_->codecs(MediaKind::video));
      // Without a common codec control falls through to the rejection at the end of the loop.
      if (!codecs.empty()) {
        auto extensions = agreed_extensions(om, media_engine_->header_extensions(MediaKind::video));
        auto offered = direction_of(om).value_or(RtpTransceiverDirection::sendrecv);
        // Senders are handed out in the order they were added, and one is used up only by a
        // section whose peer receives. If the offer has a sendonly and then a sendrecv section,
        // the first sender goes to the second section.
        const LocalVideoSender* sender =
            receives(offered) && sender_index < video_senders_.size() ? &video_senders_[sender_index++] : nullptr;
        std::vector<std::string> formats;
        for (const auto& c : codecs) formats.push_back(std::to_string(c.payload_type));
        auto m = new_section("video", om.proto, formats);
        add_transport_attributes(m, setup);
        m.add("mid", mid);
        add_video_body(m, codecs, extensions, answer_direction(offered, sender != nullptr), sender);
        session.media.push_back(std::move(m));
        mids.push_back(mid);
        if (sender) streams.insert(sender->stream_id);
        continue;
      }
    }
    session.media.push_back(rejected_section(om, mid));
  }
  add_bundle_and_streams(session, mids, streams);
  return session;
}

// Works on its own copy of the session, so the caller's stays as it was.
sdp::Session PeerConnectionCore::with_candidates(sdp::Session session) const {
  auto candidates = ice_->local_candidates();
  bool complete = ice_->gathering_done();
  for (auto& m : session.media) {
    if (m.port == 0) continue;
    // Earlier candidate lines are removed first, so calling this again with more candidates does
    // not repeat the old ones.
    std::erase_if(m.attributes, [](const sdp::Attribute& a) { return a.name == "candidate" || a.name == "end-of-candidates"; });
    for (const auto& line : candidates) {
      std::string_view text = line;
      // A line may come with or without its "a=" prefix. "a=candidate:1 1 UDP" is split at the
      // first colon into the name "candidate" and the value "1 1 UDP"; later colons, as in IPv6
      // addresses, stay in the value. A line without a colon is skipped.
      if (text.rfind("a=", 0) == 0) text.remove_prefix(2);
      auto colon = text.find(':');
      if (colon == std::string_view::npos) continue;
      m.add(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
    }
    // This mark tells the peer that no more candidates will follow, so it is written only once
    // gathering is done.
    if (complete) m.add("end-of-candidates");
  }
  return session;
}

void PeerConnectionCore::negotiate(const sdp::Session& offer, const sdp::Session& answer, bool we_offered) {
  const sdp::Session& remote = we_offered ? answer : offer;
  const sdp::Session& local = we_offered ? offer : answer;
  // Cleared first, so that a section rejected this time leaves nothing behind from an earlier
  // exchange.
  negotiated_.clear();
  sctp_negotiated_ = false;
  // Stops at the shorter description, so a section without a counterpart is ignored.
  for (size_t i = 0; i < answer.media.size() && i < offer.media.size(); ++i) {
    const auto& am = answer.media[i];
    const auto& om = offer.media[i];
    // rm is the peer's section and lm ours, whoever offered. Below, am supplies what was agreed,
    // rm what the peer announces about itself and lm what we announced.
    const auto& rm = we_offered ? am : om;
    const auto& lm = we_offered ? om : am;
    if (am.port == 0 || om.port == 0) continue;
    if (is_data_section(am) && is_data_section(om)) {
      sctp_negotiated_ = true;
      // This default stays when the peer names no port or its sctp-port value cannot be parsed.
      remote_sctp_port_ = 5000;
      if (auto port = rm.attribute("sctp-port")) {
        try {
          remote_sctp_port_ = static_cast<uint16_t>(std::stoi(*port));
        } catch (...) {
        }
      } else if (!rm.formats.empty() && std::isdigit(static_cast<unsigned char>(rm.formats[0][0]))) {
        // In the older form the section's format is the port itself, such as "5000", while the
        // newer form has "webrtc-datachannel" there; the first character tells them apart.
        remote_sctp_port_ = static_cast<uint16_t>(std::stoi(rm.formats[0]));
      }
      // A peer that does not state its limit is taken to accept 65536 bytes, the default in the
      // SDP rules for SCTP. An unparsable value keeps it too.
      remote_max_message_size_ = 65536;
      if (auto size = rm.attribute("max-message-size")) {
        try {
          long long value = std::stoll(*size);
          // 262144 is kept as it is, 0 or less becomes 1048576, and anything above 1048576 is cut
          // down to it.
          remote_max_message_size_ = value <= 0 ? kUnlimitedMessageSize : static_cast<size_t>(std::min<long long>(value, kUnlimitedMessageSize));
        } catch (...) {
        }
      }
      continue;
    }
    if (is_rtp_section(am) && am.media == "video") {
      NegotiatedMedia media;
      media.mid = am.attribute("mid").value_or(std::to_string(i));
      media.kind = MediaKind::video;
      media.direction = direction_of(lm).value_or(RtpTransceiverDirection::sendrecv);
      // Codecs come from the answer because it holds the agreed subset with the payload types both
      // sides will use.
      for (const auto& value : am.attributes_named("rtpmap")) {
        RtpCodecParameters codec;
        codec.payload_type = static_cast<uint8_t>(std::stoi(first_token(value)));
        std::string rest = after_first_token(value);
        codec.mime_type = "video/" + rest.substr(0, rest.find('/'));
        auto slash = rest.find('/');
        // std::stoul stops at the first non-digit, so "90000/1" yields 90000. Without a slash the
        // clock rate keeps its default.
        if (slash != std::string::npos) codec.clock_rate = static_cast<uint32_t>(std::stoul(rest.substr(slash + 1)));
        for (const auto& fb : am.attributes_named("rtcp-fb"))
          if (first_token(fb) == first_token(value)) {
            std::string f = after_first_token(fb);
            codec.rtcp_feedback.push_back({first_token(f), after_first_token(f)});
          }
        for (const auto& fmtp : am.attributes_named("fmtp"))
          if (first_token(fmtp) == first_token(value)) codec.sdp_fmtp_line = after_first_token(fmtp);
        media.codecs.push_back(codec);
      }
      // The answer's extensions that both descriptions name, each in what both allow us (the
      // peer's line says what the peer does: we do the reverse).
      const auto local_extmaps = extmaps_of(lm);
      const auto remote_extmaps = extmaps_of(rm);
      const auto line_of = [](const std::vector<Extmap>& lines, const Extmap& e) -> const Extmap* {
        for (const auto& line : lines)
          if (line.id == e.id && line.uri == e.uri) return &line;
        // Id and URI must both match; the same id with another URI is a different extension.
        return nullptr;
      };
      for (Extmap e : extmaps_of(am)) {
        const Extmap* local = line_of(local_extmaps, e);
        const Extmap* remote = line_of(remote_extmaps, e);
        if (!local || !remote) continue;  // an answer that names what the offer did not
        // If our line says sendonly and the peer's recvonly, the peer's reversed is sendonly, and
        // so is the result.
        e.direction = common(local->direction, reversed(remote->direction));
        media.header_extensions.push_back(std::move(e));
      }
      // An SSRC usually has several lines, such as cname and msid, and the set keeps it once. The
      // lists come out in ascending order, not in the order of the lines.
      std::set<uint32_t> ssrcs;
      for (const auto& value : rm.attributes_named("ssrc")) ssrcs.insert(static_cast<uint32_t>(std::stoul(first_token(value))));
      media.remote_ssrcs.assign(ssrcs.begin(), ssrcs.end());
      ssrcs.clear();
      // Our own description is the source here, so these are the SSRCs that add_video_body wrote.
      // The list is empty when we have no sender in the section.
      for (const auto& value : lm.attributes_named("ssrc")) ssrcs.insert(static_cast<uint32_t>(std::stoul(first_token(value))));
      media.local_ssrcs.assign(ssrcs.begin(), ssrcs.end());
      negotiated_.push_back(std::move(media));
    }
  }
  (void)local;
  (void)remote;
}

}  // namespace rtc::internal
