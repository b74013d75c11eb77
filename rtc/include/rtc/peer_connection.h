#pragma once
// A WebRTC peer connection: ICE (libnice) -> DTLS (OpenSSL) -> SCTP (usrsctp) -> data
// channels, with complete (non-trickle) candidate gathering.
//
// Every callback and awaitable runs on the executor given at creation. The transport half (descriptions,
// tracks, channels, gathering, close) throws its errors as std::invalid_argument (bad SDP, wrong order of
// descriptions) or std::runtime_error. The RTP half (write_rtcp here, TrackRemote::read_rtp,
// RtpSender::read_rtcp) returns them as an RtpResult and throws only when the wait is cancelled.
#include "rtc/candidate.h"
#include "rtc/configuration.h"
#include "rtc/data_channel.h"
#include "rtc/media_engine.h"
#include "rtc/rtcp_packet.h"
#include "rtc/rtp_result.h"
#include "rtc/rtp_sender.h"
#include "rtc/sample_track.h"
#include "rtc/track_remote.h"
#include "rtc/sdp.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

class InterceptorRegistry;

enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* to_string(PeerConnectionState state);

namespace internal {
class PeerConnectionCore;
}

class PeerConnection {
 public:
  static std::shared_ptr<PeerConnection> create(boost::asio::any_io_executor executor, Configuration configuration,
                                                std::shared_ptr<MediaEngine> media_engine,
                                                std::shared_ptr<InterceptorRegistry> interceptor_registry = nullptr);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Creates a channel negotiated in band; it opens once the association is up.
  boost::asio::awaitable<std::shared_ptr<DataChannel>> create_data_channel(std::string label, DataChannelInit init);
  // With the default settings (ordered, reliable). A plain overload rather than a defaulted argument:
  // GCC 12 destroys a defaulted temporary of an awaited coroutine call twice.
  boost::asio::awaitable<std::shared_ptr<DataChannel>> create_data_channel(std::string label);

  // Adds a local video track: the offer (or answer) then carries a video m-line that sends it, with the
  // track's stream and track ids. The sender binds the track once the connection is up. Fails when the
  // connection is closed, the track's codec is not in the media engine (std::runtime_error), the track
  // is not video (std::invalid_argument), or the local description is already set (no renegotiation).
  boost::asio::awaitable<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<SampleTrack> track);

  // For tracks the peer sends. Register it before the remote description is set. The handler runs once
  // per remote stream, when its first packet arrives.
  void on_track(std::function<boost::asio::awaitable<void>(std::shared_ptr<TrackRemote>)> handler);

  // Writes one compound RTCP packet through the interceptor chain and SRTCP. Returns the bytes written, or
  // the error; throws only when cancelled.
  boost::asio::awaitable<RtpResult<size_t>> write_rtcp(std::vector<RtcpPacket> packets);

  // Paces the local tracks' RTP packets at this many bits per second (bursts every 5 ms,
  // retransmissions first, at most about 2 s of queued media); 0, the start, sends each packet at
  // once. Data channels are never paced. May be called from any thread.
  void set_pacing_rate(uint64_t bits_per_second);
  // Called, on the pacer's thread, when queued media waited so long that it was dropped: the
  // receiver needs a key frame.
  void on_paced_media_dropped(std::function<void()> handler);

  boost::asio::awaitable<SessionDescription> create_offer();
  boost::asio::awaitable<SessionDescription> create_answer();
  boost::asio::awaitable<void> set_local_description(SessionDescription description);
  boost::asio::awaitable<void> set_remote_description(SessionDescription description);

  // Finishes once candidate gathering is complete. The awaitable may be obtained before the
  // local description is set (gathering starts then); it throws if the connection closes first.
  boost::asio::awaitable<void> gathering_complete();

  // The local description with every candidate gathered so far.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;

  // For channels the peer opens. The handler runs to completion before the channel delivers
  // anything or runs its open handler.
  void on_data_channel(std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)> handler);
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
  PeerConnectionState connection_state() const;

  // The pair ICE selected, or nothing before one is.
  boost::asio::awaitable<std::optional<CandidatePair>> selected_candidate_pair();

  // Ends every transport and every pending wait; may be called more than once.
  boost::asio::awaitable<void> close();

  boost::asio::any_io_executor get_executor() const;
  std::shared_ptr<internal::PeerConnectionCore> core() const { return core_; }

 private:
  explicit PeerConnection(std::shared_ptr<internal::PeerConnectionCore> core);
  std::shared_ptr<internal::PeerConnectionCore> core_;
};

}  // namespace rtc
