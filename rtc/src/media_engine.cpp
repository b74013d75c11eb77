/*
 * Holds the codecs and header extensions an application registers, kept apart for audio and video.
 * Registration and lookup take the same mutex, and lookups return copies, so a caller's list does
 * not change with later registrations.
 */
#include "rtc/media_engine.h"

#include <algorithm>
#include <stdexcept>

namespace rtc {

const char* to_string(MediaKind kind) { return kind == MediaKind::audio ? "audio" : "video"; }

const char* to_string(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::sendrecv: return "sendrecv";
    case RtpTransceiverDirection::sendonly: return "sendonly";
    case RtpTransceiverDirection::recvonly: return "recvonly";
    case RtpTransceiverDirection::inactive: return "inactive";
  }
  // Reached only by a value outside the enumerators.
  return "inactive";
}

// Payload type 96 must still be free, so a second call on the same engine throws.
void MediaEngine::register_default_codecs() {
  RtpCodecParameters vp8;
  vp8.mime_type = "video/VP8";
  vp8.clock_rate = 90000;
  vp8.payload_type = 96;
  vp8.rtcp_feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  register_codec(vp8, MediaKind::video);
}

// Payload types must be unique across both kinds, so an audio codec cannot reuse 96 once VP8 has
// it. The check and the append share one lock, so two threads cannot both claim a number.
void MediaEngine::register_codec(const RtpCodecParameters& codec, MediaKind kind) {
  if (codec.payload_type < 96 || codec.payload_type > 127)
    throw std::invalid_argument("payload type " + std::to_string(codec.payload_type) + " is not dynamic (96..127)");
  std::lock_guard lock(mutex_);
  for (const auto* list : {&video_codecs_, &audio_codecs_})
    for (const auto& existing : *list)
      if (existing.payload_type == codec.payload_type)
        throw std::invalid_argument("payload type " + std::to_string(codec.payload_type) + " is already registered");
  (kind == MediaKind::video ? video_codecs_ : audio_codecs_).push_back(codec);
}

// Reaches only codecs of this kind registered so far; one added afterwards does not get the
// feedback. Entries a codec already has are not repeated.
void MediaEngine::register_feedback(const RtcpFeedback& feedback, MediaKind kind) {
  std::lock_guard lock(mutex_);
  for (auto& codec : kind == MediaKind::video ? video_codecs_ : audio_codecs_)
    if (std::find(codec.rtcp_feedback.begin(), codec.rtcp_feedback.end(), feedback) == codec.rtcp_feedback.end())
      codec.rtcp_feedback.push_back(feedback);
}

// The same URI may be registered once per kind. A repeat is ignored, even with another direction:
// the first one stays.
void MediaEngine::register_header_extension(const std::string& uri, MediaKind kind,
                                            std::optional<RtpTransceiverDirection> direction) {
  if (uri.empty()) throw std::invalid_argument("a header extension needs a URI");
  std::lock_guard lock(mutex_);
  for (const auto& e : extensions_)
    if (e.uri == uri && e.kind == kind) return;
  extensions_.push_back({uri, kind, direction});
}

std::vector<RtpCodecParameters> MediaEngine::codecs(MediaKind kind) const {
  std::lock_guard lock(mutex_);
  return kind == MediaKind::video ? video_codecs_ : audio_codecs_;
}

std::vector<RtpHeaderExtension> MediaEngine::header_extensions(MediaKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<RtpHeaderExtension> result;
  for (const auto& e : extensions_)
    if (e.kind == kind) result.push_back(e);
  return result;
}

}  // namespace rtc
