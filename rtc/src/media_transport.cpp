/*
 * Moves media between sample tracks, the interceptor chain and the DTLS transport. Outgoing
 * packets pass the chain's writers and end in send_rtp or send_rtcp, which marshal, protect and
 * send them; incoming ones are unprotected, parsed and pushed to the queue of the sender or remote
 * track they concern. Senders have to be added before start, which supplies the keys: until then
 * sends fail and incoming packets are discarded. mutex_ guards the stream tables, srtp_mutex_ the
 * session and its transport, and closed_ turns late calls away.
 */
#include "media_transport.h"

#include "media_streams.h"
#include "internal/ascii.h"
#include "internal/direction.h"
#include "peer_connection_core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace rtc::internal {

namespace {

// A stream of the m-line, local (we send it) or remote, with the header extensions used that way.
StreamInfo stream_info(std::string id, uint32_t ssrc, const NegotiatedMedia& media, const RtpCodecParameters& codec,
                       bool local) {
  StreamInfo info;
  info.id = std::move(id);
  info.ssrc = ssrc;
  info.payload_type = codec.payload_type;
  info.mime_type = codec.mime_type;
  info.clock_rate = codec.clock_rate;
  info.channels = codec.channels;
  info.sdp_fmtp_line = codec.sdp_fmtp_line;
  for (const auto& e : media.header_extensions)
    if (local ? sends(e.direction) : receives(e.direction)) info.rtp_header_extensions.push_back({e.uri, e.id});
  for (const auto& fb : codec.rtcp_feedback) info.rtcp_feedback.push_back({fb.type, fb.parameter});
  return info;
}

// The handler is a by-value parameter, so it lives in this coroutine's frame: a lambda coroutine
// reaches its captures through the closure object, which has to outlive its suspensions.
boost::asio::awaitable<void> run_track_handler(
    std::function<boost::asio::awaitable<void>(std::shared_ptr<TrackRemote>)> handler, std::shared_ptr<TrackRemote> track) {
  try {
    co_await handler(std::move(track));
  } catch (...) {
    // A handler's failure is its own; the connection carries on.
  }
}

// Reads and discards, so that the chain's interceptors still see RTCP that belongs to no local
// sender. The loop ends at the first error, which the closed queue produces.
boost::asio::awaitable<void> drain_rtcp(std::shared_ptr<RtcpReader> reader) {
  for (;;) {
    auto result = co_await reader->read();
    if (!result) co_return;
  }
}

}  // namespace

MediaTransport::MediaTransport(boost::asio::strand<boost::asio::any_io_executor> strand, std::string id,
                               const std::shared_ptr<InterceptorRegistry>& registry, std::function<bool()> drop_rtp)
    : strand_(std::move(strand)), id_(std::move(id)), drop_rtp_(std::move(drop_rtp)) {
  if (registry) {
    InterceptorContext context{id_, strand_};
    auto built = registry->build(context);
    if (!built) throw std::runtime_error("the interceptor chain could not be built: " + built.error());
    chain_ = std::move(built.value());
  } else {
    // An empty chain instead of a null pointer, so the rest of the class can call chain_ without
    // testing it.
    chain_ = std::make_shared<InterceptorChain>(std::vector<std::shared_ptr<Interceptor>>{});
  }
  // The pacer is destroyed (and its worker joined) before the rest of this object.
  pacer_ = std::make_unique<Pacer>([this](const RtpPacket& packet) { return send_rtp(packet); });
}

// The pacer's callback holds a plain pointer to this object, so the pacer has to be stopped before
// the members go. If close() already ran, this call returns at once.
MediaTransport::~MediaTransport() { close(); }

void MediaTransport::init() {
  // weak_from_this gives nothing inside a constructor, hence the separate init. The pointer stays
  // weak because this object owns the chain, and a shared one held by the chain's writer would
  // keep both alive forever.
  std::weak_ptr<MediaTransport> weak = weak_from_this();
  auto end = make_rtcp_writer([weak](const std::vector<RtcpPacket>& packets, const Attributes&) -> RtpResult<size_t> {
    auto self = weak.lock();
    if (!self) return RtpError{media_closed_message};
    return self->send_rtcp(packets);
  });
  auto writer = chain_->bind_rtcp_writer(std::move(end));
  std::lock_guard lock(mutex_);
  rtcp_writer_ = std::move(writer);
}

std::shared_ptr<SrtpSession> MediaTransport::srtp() const {
  std::lock_guard lock(srtp_mutex_);
  return srtp_;
}

std::shared_ptr<RtpSender> MediaTransport::add_sender(std::shared_ptr<SampleTrack> track, uint32_t ssrc) {
  if (closed_) throw std::runtime_error(media_closed_message);
  auto queue = std::make_shared<RtcpQueue>(strand_, rtcp_queue_capacity);
  auto reader = chain_->bind_rtcp_reader(queue_rtcp_reader(queue));
  auto sender = std::make_shared<MediaSender>(std::move(track), ssrc, std::move(queue), std::move(reader));
  // start copies senders_ and sets started_ under this same lock, so a sender is either in that
  // copy or refused here; none is accepted and then left unbound by accident.
  std::lock_guard lock(mutex_);
  if (started_) throw std::runtime_error("a track cannot be added after the connection has started");
  senders_.push_back(sender);
  return sender;
}

void MediaTransport::on_track(std::function<boost::asio::awaitable<void>(std::shared_ptr<TrackRemote>)> handler) {
  std::lock_guard lock(mutex_);
  on_track_ = std::move(handler);
}

RtpResult<size_t> MediaTransport::write_rtcp(const std::vector<RtcpPacket>& packets) {
  if (closed_) return RtpError{media_closed_message};
  // Copied under the lock and called after it, since the chain must not be entered with mutex_
  // held.
  std::shared_ptr<RtcpWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = rtcp_writer_;
  }
  if (!writer) return RtpError{"RTCP cannot be sent before the connection is up"};
  return writer->write(packets, Attributes{});
}

void MediaTransport::start(const rtc::SrtpKeyingMaterial& keys, const std::vector<NegotiatedMedia>& media,
                           std::shared_ptr<DtlsTransport> dtls) {
  // close sets closed_ before it waits for this lock. Either start sees the flag and returns, or
  // close waits until start is done and then undoes all its bindings.
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (closed_) return;
  auto session = SrtpSession::create(keys);
  if (!session) return;  // no SRTP: nothing is sent or received, reads wait until close
  {
    // Keys go in before any stream is bound, so a packet written as soon as its track is bound
    // already finds a session.
    std::lock_guard lock(srtp_mutex_);
    srtp_ = std::shared_ptr<SrtpSession>(std::move(session.value()));
    dtls_ = std::move(dtls);
  }
  std::vector<std::shared_ptr<MediaSender>> senders;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    media_ = media;
    senders = senders_;
  }
  std::weak_ptr<MediaTransport> weak = weak_from_this();
  // With a pacing rate set, the result is the size of the queued packet, and a later failure in
  // send_rtp does not reach the writer. With pacing off, the result is that of send_rtp itself.
  auto end = make_rtp_writer([weak](RtpPacket packet, const Attributes& attributes) -> RtpResult<size_t> {
    auto self = weak.lock();
    if (!self) return RtpError{media_closed_message};
    return self->pacer_->write(std::move(packet), attributes);
  });
  for (const auto& sender : senders) {
    for (const auto& m : media) {
      if (!sends(m.direction)) continue;
      if (std::find(m.local_ssrcs.begin(), m.local_ssrcs.end(), sender->ssrc()) == m.local_ssrcs.end()) continue;
      // The first codec of the m-line with the track's MIME type wins and supplies the payload
      // type. Case does not matter: a track of "video/vp8" matches "video/VP8".
      auto codec = std::find_if(m.codecs.begin(), m.codecs.end(),
                                [&](const RtpCodecParameters& c) { return equal_ignoring_case(c.mime_type, sender->track()->mime_type()); });
      // Without a codec in common the sender stays unbound, and incoming_rtcp then passes it over.
      if (codec == m.codecs.end()) break;
      auto info = stream_info(sender->track()->id(), sender->ssrc(), m, *codec, true);
      auto writer = chain_->bind_local_stream(info, end);
      SampleTrackBinding binding{info.ssrc, info.payload_type, info.clock_rate, info.mime_type, std::move(writer)};
      // A track that refuses the binding leaves the chain with a stream nobody writes to, so the
      // chain's half is undone with the same info.
      if (!sender->track()->bind(std::move(binding))) {
        chain_->unbind_local_stream(info);
        break;
      }
      // incoming_rtcp reads bound under this lock from libnice's thread. The value also tells
      // close that there is a chain binding to undo.
      std::lock_guard lock(mutex_);
      sender->bound = std::move(info);
      break;
    }
  }
  start_receive_drain();
}

void MediaTransport::start_receive_drain() {
  auto queue = std::make_shared<RtcpQueue>(strand_, rtcp_queue_capacity);
  auto reader = chain_->bind_rtcp_reader(queue_rtcp_reader(queue));
  // Serves only as a holder for the queue and its reader. It has no track and must stay out of
  // senders_, whose loops dereference the track.
  auto drain = std::make_shared<MediaSender>(nullptr, 0, queue, reader);
  {
    std::lock_guard lock(mutex_);
    receive_drain_ = drain;
  }
  boost::asio::co_spawn(strand_, drain_rtcp(std::move(reader)), boost::asio::detached);
}

RtpResult<std::pair<std::shared_ptr<SrtpSession>, std::shared_ptr<DtlsTransport>>> MediaTransport::keyed() const {
  // Both pointers are copied together, so a send under way keeps its session and transport even if
  // close resets the members meanwhile.
  std::lock_guard lock(srtp_mutex_);
  if (!srtp_ || !dtls_) return RtpError{"the connection is not up"};
  return std::pair(srtp_, dtls_);
}

RtpResult<size_t> MediaTransport::send_rtp(const RtpPacket& packet) {
  if (closed_) return RtpError{media_closed_message};
  auto bytes = marshal_rtp(packet);
  if (!bytes) return RtpError{bytes.error()};
  auto keys = keyed();
  if (!keys) return RtpError{keys.error()};
  auto& [session, dtls] = *keys;
  auto protected_packet = session->protect_rtp(*bytes);
  if (!protected_packet) return RtpError{protected_packet.error()};
  // Decided after protection, so the session has processed the packet just as if it had gone out.
  // The size reported is that of the plain packet, without what SRTP adds.
  if (drop_rtp_ && drop_rtp_()) return bytes->size();  // lost on the way, as far as the sender can tell
  if (!dtls->send_srtp(*protected_packet)) return RtpError{"the transport is not connected"};
  return bytes->size();
}

// RTCP goes straight to the transport: neither the pacer nor drop_rtp_ touches it.
RtpResult<size_t> MediaTransport::send_rtcp(const std::vector<RtcpPacket>& packets) {
  if (closed_) return RtpError{media_closed_message};
  auto bytes = marshal_rtcp(packets);
  if (!bytes) return RtpError{bytes.error()};
  auto keys = keyed();
  if (!keys) return RtpError{keys.error()};
  auto& [session, dtls] = *keys;
  auto protected_packet = session->protect_rtcp(*bytes);
  if (!protected_packet) return RtpError{protected_packet.error()};
  if (!dtls->send_srtp(*protected_packet)) return RtpError{"the transport is not connected"};
  return bytes->size();
}

void MediaTransport::set_pacing_rate(uint64_t bits_per_second) {
  if (closed_) return;
  // A rate of 0 sends everything still queued, on the calling thread, before this returns. The
  // worker thread is created at the first nonzero rate; later calls find it running and just
  // change the rate.
  pacer_->set_rate(bits_per_second);
  if (bits_per_second != 0) pacer_->start();
}

void MediaTransport::on_paced_media_dropped(std::function<void()> handler) {
  pacer_->on_media_dropped(std::move(handler));
}

void MediaTransport::incoming(std::span<const uint8_t> packet) {
  if (closed_) return;
  if (is_rtcp_packet(packet)) incoming_rtcp(packet);
  else incoming_rtp(packet);
}

void MediaTransport::incoming_rtcp(std::span<const uint8_t> data) {
  auto session = srtp();
  // There is no session before start or after close; the packet is then discarded without being
  // counted.
  if (!session) return;
  auto plain = session->unprotect_rtcp(data);
  if (!plain) return;  // not authentic, or a replay
  auto packets = parse_rtcp(*plain);
  if (!packets || packets->empty()) return;

  // The queues are collected under the lock and filled after it. A compound packet goes whole to
  // each sender it names: if its parts name SSRCs 10 and 20, both senders get all of it, and each
  // gets it once however many parts name it.
  std::vector<std::shared_ptr<RtcpQueue>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& sender : senders_) {
      if (!sender->bound) continue;
      bool concerns = false;
      for (const auto& p : *packets) {
        auto ssrcs = destination_ssrcs(p);
        if (std::find(ssrcs.begin(), ssrcs.end(), sender->ssrc()) != ssrcs.end()) concerns = true;
      }
      if (concerns) targets.push_back(sender->queue());
    }
    if (targets.empty()) {
      // Transport-wide feedback is about every stream we send: the first sender reads it.
      bool feedback = std::any_of(packets->begin(), packets->end(),
                                  [](const RtcpPacket& p) { return std::holds_alternative<TransportLayerCc>(p); });
      auto first = std::find_if(senders_.begin(), senders_.end(), [](const auto& s) { return s->bound.has_value(); });
      // Feedback with no bound sender falls through to the drain, like any other compound that
      // names none of our SSRCs.
      if (feedback && first != senders_.end()) targets.push_back((*first)->queue());
      else if (receive_drain_) targets.push_back(receive_drain_->queue());
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    // The last target takes the packets by move and the others get copies. With three targets, 0
    // and 1 copy and 2 moves; moving any earlier would leave the later ones an emptied vector.
    bool queued = i + 1 == targets.size() ? targets[i]->push(std::move(*packets)) : targets[i]->push(*packets);
    if (!queued) ++overflow_drops_;
  }
}

void MediaTransport::incoming_rtp(std::span<const uint8_t> data) {
  // Stamped before anything else: the receiving interceptors report this moment, however long the
  // packet then waits for the track's reader.
  const auto arrival = std::chrono::steady_clock::now();
  auto session = srtp();
  if (!session) return;
  auto plain = session->unprotect_rtp(data);
  if (!plain) return;
  auto packet = parse_rtp(*plain);
  if (!packet) return;
  auto track = remote_track_for(*packet);
  if (!track) return;  // no negotiated m-line receives it
  if (!track->queue()->push(ReceivedRtp{std::move(packet.value()), arrival})) ++overflow_drops_;
}

std::shared_ptr<MediaTrackRemote> MediaTransport::remote_track_for(const RtpPacket& packet) {
  const uint32_t ssrc = packet.header.ssrc;
  std::shared_ptr<MediaTrackRemote> track;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<TrackRemote>)> handler;
  {
    std::lock_guard lock(mutex_);
    // The m-line and codec are looked up just for the packet that opens a stream; later packets
    // with its SSRC return here whatever their payload type.
    if (auto it = remote_tracks_.find(ssrc); it != remote_tracks_.end()) return it->second;
    if (!started_ || closed_) return nullptr;
    // A new stream: the m-line that announced its SSRC, else the first receiving m-line without announced
    // SSRCs whose codecs include its payload type (one such stream per m-line).
    const NegotiatedMedia* chosen = nullptr;
    for (const auto& m : media_)
      if (receives(m.direction) && std::find(m.remote_ssrcs.begin(), m.remote_ssrcs.end(), ssrc) != m.remote_ssrcs.end()) {
        chosen = &m;
        break;
      }
    bool undeclared = false;
    if (!chosen)
      for (const auto& m : media_) {
        if (!receives(m.direction) || !m.remote_ssrcs.empty()) continue;
        if (std::find(mids_with_undeclared_track_.begin(), mids_with_undeclared_track_.end(), m.mid) !=
            mids_with_undeclared_track_.end())
          continue;
        chosen = &m;
        undeclared = true;
        break;
      }
    if (!chosen) return nullptr;
    auto codec = std::find_if(chosen->codecs.begin(), chosen->codecs.end(),
                              [&](const RtpCodecParameters& c) { return c.payload_type == packet.header.payload_type; });
    if (codec == chosen->codecs.end()) return nullptr;
    // Recorded after the codec was found, so a packet with an unknown payload type does not use up
    // the m-line's single place.
    if (undeclared) mids_with_undeclared_track_.push_back(chosen->mid);
    // The id joins mid and SSRC: mid "1" with SSRC 5000 gives "1-5000".
    auto info = stream_info(chosen->mid + "-" + std::to_string(ssrc), ssrc, *chosen, *codec, false);
    track = std::make_shared<MediaTrackRemote>(to_string(chosen->kind), std::move(info),
                                               std::make_shared<RtpQueue>(strand_, rtp_queue_capacity));
    remote_tracks_.emplace(ssrc, track);
    handler = on_track_;
  }
  // Done outside the lock because it calls the chain, and before the handler is spawned, because
  // read_rtp fails on a track that has no reader yet.
  track->set_reader(chain_->bind_remote_stream(track->info(), queue_rtp_reader(track->queue())));
  // The handler may run before the first packet is queued; its read then waits. Without a handler
  // the track still exists, and with nobody reading, its queue fills to rtp_queue_capacity and
  // further packets are dropped and counted.
  if (handler) boost::asio::co_spawn(strand_, run_track_handler(std::move(handler), track), boost::asio::detached);
  return track;
}

void MediaTransport::close() {
  // The first caller does the work. Another one returns immediately, possibly before the teardown
  // has finished.
  if (closed_.exchange(true)) return;
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::vector<std::shared_ptr<MediaSender>> senders;
  std::vector<std::shared_ptr<MediaTrackRemote>> tracks;
  std::shared_ptr<MediaSender> drain;
  {
    std::lock_guard lock(mutex_);
    // The tables are emptied under the lock and torn down after it, as the steps below call into
    // tracks and the chain.
    senders.swap(senders_);
    for (auto& [ssrc, track] : remote_tracks_) tracks.push_back(track);
    remote_tracks_.clear();
    drain = std::move(receive_drain_);
    on_track_ = nullptr;
  }
  for (const auto& sender : senders) {
    sender->track()->unbind();
    // Read without mutex_: start is the one that writes bound, and lifecycle_mutex_ keeps it out.
    if (sender->bound) chain_->unbind_local_stream(*sender->bound);
    // Ends pending read_rtcp calls, which then return the closed message.
    sender->queue()->close();
  }
  for (const auto& track : tracks) {
    chain_->unbind_remote_stream(track->info());
    track->queue()->close();
  }
  if (drain) drain->queue()->close();
  // Joins the worker before the chain and the keys go. Packets still queued are not sent; their
  // departure hooks are called without a time.
  pacer_->stop();
  (void)chain_->close();
  std::lock_guard lock(srtp_mutex_);
  srtp_.reset();
  dtls_.reset();
}

}  // namespace rtc::internal
