#pragma once
// The media half of a peer connection: the interceptor chain, SRTP, the local senders and the remote
// tracks.
//
//   sending:   SampleTrack -> chain's local-stream writer -> pacer -> marshal -> SRTP protect -> DTLS transport
//   receiving: DTLS transport (libnice's thread) -> SRTP/SRTCP unprotect -> bounded queue per sender or
//              per remote track -> chain's reader -> RtpSender::read_rtcp / TrackRemote::read_rtp
//
// Incoming packets never block libnice's thread: each queue holds a fixed number of packets and a packet
// that finds its queue full is dropped (and counted). For RTP that is what loss on the link would do, and
// the NACK generator asks for it again; RTCP is periodic and the next report carries the same news.
#include "rtc/interceptor_chain.h"
#include "rtc/interceptor_registry.h"
#include "rtc/rtp_sender.h"
#include "rtc/sample_track.h"
#include "rtc/srtp_session.h"
#include "rtc/track_remote.h"

#include "dtls_transport.h"
#include "pacing/pacer.h"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace rtc::internal {

struct NegotiatedMedia;
class MediaSender;
class MediaTrackRemote;

class MediaTransport : public std::enable_shared_from_this<MediaTransport> {
 public:
  static constexpr size_t rtcp_queue_capacity = 256;  // compound packets per sender
  static constexpr size_t rtp_queue_capacity = 2048;  // packets per remote track

  // Builds the chain; throws std::runtime_error when a builder fails. Without a registry the chain is empty.
  MediaTransport(boost::asio::strand<boost::asio::any_io_executor> strand, std::string id,
                 const std::shared_ptr<InterceptorRegistry>& registry, std::function<bool()> drop_rtp);
  ~MediaTransport();
  // Binds the chain's RTCP writer; called once, right after construction.
  void init();

  std::shared_ptr<RtpSender> add_sender(std::shared_ptr<SampleTrack> track, uint32_t ssrc);
  void on_track(std::function<boost::asio::awaitable<void>(std::shared_ptr<TrackRemote>)> handler);
  RtpResult<size_t> write_rtcp(const std::vector<RtcpPacket>& packets);

  // Once DTLS has exported the keys: keys SRTP and binds every local sender the descriptions settled.
  void start(const rtc::SrtpKeyingMaterial& keys, const std::vector<NegotiatedMedia>& media,
             std::shared_ptr<DtlsTransport> dtls);
  // A protected RTP or RTCP packet as received (libnice's thread).
  void incoming(std::span<const uint8_t> packet);
  // Unbinds every stream, closes the chain, ends every pending read. May be called more than once.
  void close();

  // The pacer's rate in bits per second; 0 (the start) sends each packet within its write.
  void set_pacing_rate(uint64_t bits_per_second);
  // Called when the pacer dropped queued media that had waited too long.
  void on_paced_media_dropped(std::function<void()> handler);

  bool closed() const { return closed_; }
  // Packets dropped because their queue was full, for tests and diagnostics.
  uint64_t overflow_drops() const { return overflow_drops_; }

 private:
  void incoming_rtp(std::span<const uint8_t> plain);
  void incoming_rtcp(std::span<const uint8_t> plain);
  std::shared_ptr<MediaTrackRemote> remote_track_for(const RtpPacket& packet);
  RtpResult<size_t> send_rtp(const RtpPacket& packet);
  RtpResult<size_t> send_rtcp(const std::vector<RtcpPacket>& packets);
  // The SRTP session and the transport under it, or an error before the connection is keyed.
  RtpResult<std::pair<std::shared_ptr<SrtpSession>, std::shared_ptr<DtlsTransport>>> keyed() const;
  std::shared_ptr<SrtpSession> srtp() const;
  void start_receive_drain();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string id_;
  std::function<bool()> drop_rtp_;
  std::shared_ptr<InterceptorChain> chain_;
  std::shared_ptr<RtcpWriter> rtcp_writer_;  // the chain's, ending in SRTCP
  std::unique_ptr<Pacer> pacer_;             // between the chain's local-stream writers and send_rtp

  mutable std::mutex srtp_mutex_;  // held only to copy these two
  std::shared_ptr<SrtpSession> srtp_;
  std::shared_ptr<DtlsTransport> dtls_;

  std::mutex lifecycle_mutex_;  // start and close do not overlap
  mutable std::mutex mutex_;  // never held while calling into the chain or a track
  bool started_ = false;
  std::vector<NegotiatedMedia> media_;
  std::vector<std::shared_ptr<MediaSender>> senders_;
  std::map<uint32_t, std::shared_ptr<MediaTrackRemote>> remote_tracks_;
  std::vector<std::string> mids_with_undeclared_track_;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<TrackRemote>)> on_track_;
  std::shared_ptr<MediaSender> receive_drain_;  // reads RTCP no local sender is reading

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> overflow_drops_{0};
};

}  // namespace rtc::internal
