// Adding a local track: checked against the media engine, announced in the next offer or answer, and
// bound by the media transport once the connection is up.
#include "peer_connection_core.h"
#include "internal/ascii.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace rtc::internal {

std::shared_ptr<RtpSender> PeerConnectionCore::add_track(std::shared_ptr<SampleTrack> track) {
  if (closed_) throw std::runtime_error("the peer connection is closed");
  if (!track) throw std::invalid_argument("no track to add");
  if (track->kind() != "video") throw std::invalid_argument("only video tracks can be added, not " + track->mime_type());
  auto codecs = media_engine_->codecs(MediaKind::video);
  if (std::none_of(codecs.begin(), codecs.end(),
                   [&](const RtpCodecParameters& c) { return equal_ignoring_case(c.mime_type, track->mime_type()); }))
    throw std::runtime_error("the media engine has no codec " + track->mime_type());
  const uint32_t ssrc = new_local_ssrc();
  {
    std::lock_guard lock(mutex_);
    if (local_) throw std::runtime_error("a track cannot be added once the local description is set");
    video_senders_.push_back(LocalVideoSender{track->stream_id(), track->id(), ssrc});
  }
  try {
    return media_->add_sender(std::move(track), ssrc);
  } catch (...) {
    std::lock_guard lock(mutex_);
    std::erase_if(video_senders_, [&](const LocalVideoSender& s) { return s.ssrc == ssrc; });
    throw;
  }
}

}  // namespace rtc::internal
