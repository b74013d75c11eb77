#pragma once
// The peer connection's state and the wiring of its transports:
//   IceTransport (libnice) -> DtlsTransport (OpenSSL) -> SctpTransport (usrsctp) -> data channels.
// Transport callbacks arrive on libnice's loop thread and usrsctp's threads; everything that
// reaches the caller is posted to the connection's strand on the caller's executor.
#include "rtc/peer_connection.h"

#include "certificate.h"
#include "data_channel_core.h"
#include "dtls_transport.h"
#include "ice_transport.h"
#include "media_transport.h"
#include "peer_connection_wait.h"
#include "sctp_transport.h"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace rtc::internal {

// A header extension of an m-line as an extmap line carries it (RFC 8285): its id, its URI and the
// direction it is used in, from our side (sendonly: we write it into what we send, never read it).
struct Extmap {
  int id = 0;
  std::string uri;
  RtpTransceiverDirection direction = RtpTransceiverDirection::sendrecv;
  friend bool operator==(const Extmap&, const Extmap&) = default;
};

// What the SDP exchange settled for one RTP m-line; the media half of the stack reads it.
struct NegotiatedMedia {
  std::string mid;
  MediaKind kind = MediaKind::video;
  RtpTransceiverDirection direction = RtpTransceiverDirection::inactive;  // ours
  std::vector<RtpCodecParameters> codecs;                                  // payload types as negotiated
  std::vector<Extmap> header_extensions;
  std::vector<uint32_t> remote_ssrcs;
  std::vector<uint32_t> local_ssrcs;  // the SSRCs our own description announces for the m-line
};

// A video m-line we offer because a track is to be sent (the media half adds these).
struct LocalVideoSender {
  std::string stream_id;
  std::string track_id;
  uint32_t ssrc = 0;
};

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
 public:
  PeerConnectionCore(boost::asio::any_io_executor executor, Configuration configuration,
                     std::shared_ptr<MediaEngine> media_engine, std::shared_ptr<InterceptorRegistry> registry);
  ~PeerConnectionCore();
  void init();

  std::shared_ptr<DataChannelCore> create_data_channel(std::string label, DataChannelInit init);
  SessionDescription create_offer();
  SessionDescription create_answer();
  void set_local_description(const SessionDescription& description);
  void set_remote_description(const SessionDescription& description);
  boost::asio::awaitable<void> gathering_complete();
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  void on_data_channel(std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)> handler);
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
  PeerConnectionState connection_state() const { return state_; }
  std::optional<CandidatePair> selected_candidate_pair() const;
  // Stops every transport and turns the state to closed, without waiting for the ICE agent's
  // teardown (it goes on on the agent's own thread).
  void close_now();
  // close_now(), then waits (bounded) until the ICE agent is gone: its sockets closed, nothing
  // of it answering the peer any more.
  boost::asio::awaitable<void> close();
  bool closed() const { return closed_; }
  // The longest close() waits for the agent's teardown.
  static constexpr std::chrono::milliseconds kReleaseWait =
      IceTransport::kLoopLeaveWait + IceTransport::kTurnReleaseWait + std::chrono::milliseconds(1000);
  // How often close() looks whether the agent's teardown is over.
  static constexpr std::chrono::milliseconds kReleasePoll{5};

  std::shared_ptr<RtpSender> add_track(std::shared_ptr<SampleTrack> track);

  // Seams of the media half.
  void add_local_video_sender(LocalVideoSender sender);
  std::vector<NegotiatedMedia> negotiated_media() const;
  std::shared_ptr<DtlsTransport> dtls_transport() const;
  void set_srtp_receiver(std::function<void(std::span<const uint8_t>)> receiver);
  const std::shared_ptr<MediaTransport>& media() const { return media_; }
  // A new SSRC for a local sender, unlike every one taken so far.
  uint32_t new_local_ssrc();

  boost::asio::any_io_executor executor() const { return strand_; }

 private:
  // SDP (peer_connection_sdp.cpp)
  sdp::Session build_offer() const;
  sdp::Session build_answer(const sdp::Session& offer) const;
  void add_transport_attributes(sdp::Media& media, const std::string& setup) const;
  sdp::Session with_candidates(sdp::Session session) const;
  void negotiate(const sdp::Session& offer, const sdp::Session& answer, bool we_offered);

  void start_transports_locked();
  void on_ice_state(IceState state);
  void on_dtls_state(DtlsState state, const std::string& reason);
  void on_sctp_state(SctpState state);
  void on_sctp_message(SctpMessage message);
  void on_stream_reset(uint16_t stream);
  void open_channel_locked(const std::shared_ptr<DataChannelCore>& channel);
  std::optional<uint16_t> allocate_stream_locked() const;
  void start_media();
  void update_state();
  void set_state_locked(PeerConnectionState state);
  void start_supervision();
  void start_connect_deadline_locked();
  // Stops every transport without blocking (once): on close, and when the connection has failed.
  void stop_transports();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Configuration configuration_;
  std::shared_ptr<MediaEngine> media_engine_;
  std::shared_ptr<InterceptorRegistry> registry_;
  std::shared_ptr<Certificate> certificate_;
  uint64_t session_id_ = 0;

  mutable std::mutex mutex_;
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  std::shared_ptr<MediaTransport> media_;
  std::optional<sdp::Session> local_;
  std::optional<SessionDescription> remote_;
  std::optional<SdpType> local_type_;
  mutable unsigned version_ = 1;
  bool gathering_started_ = false;
  bool data_channel_wanted_ = false;
  std::optional<DtlsRole> dtls_role_;
  std::optional<Fingerprint> remote_fingerprint_;
  bool sctp_negotiated_ = false;
  uint16_t remote_sctp_port_ = 5000;
  size_t remote_max_message_size_ = 65536;
  std::vector<LocalVideoSender> video_senders_;
  std::vector<NegotiatedMedia> negotiated_;
  std::vector<std::shared_ptr<DataChannelCore>> pending_channels_;
  std::map<uint16_t, std::shared_ptr<DataChannelCore>> channels_;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<DataChannel>)> on_data_channel_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(std::span<const uint8_t>)> srtp_receiver_;

  IceState ice_state_ = IceState::new_;
  DtlsState dtls_state_ = DtlsState::new_;
  bool failed_ = false;
  bool remote_closed_ = false;
  bool disconnected_ = false;
  bool supervising_ = false;  // set at the first "connected"
  bool connect_deadline_started_ = false;
  std::shared_ptr<boost::asio::steady_timer> connect_deadline_;
  std::atomic<bool> transports_stopped_{false};
  std::atomic<PeerConnectionState> state_{PeerConnectionState::new_};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> last_receive_ns_{0};
  Waiters gathering_waiters_;
};

}  // namespace rtc::internal
