// What the host's session tasks (video sending, control texts, viewer messages) use of their
// peer session. The program's implementation is over rc_net::Session (session_link.h); the
// tasks' tests force send failures through their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <runtime/result.h>
#include <runtime/task.h>

namespace kelvora {

class HostLink {
 public:
  virtual ~HostLink() = default;

  // Completes once the data channel is open; it has no time limit and never fails.
  virtual runtime::Task<void> wait_channel_open() = 0;
  // Completes once the session is closed (at once when it already is).
  virtual runtime::Task<void> wait_closed() = 0;
  virtual bool is_closed() const = 0;
  // Writes one VP8 frame as a sample of `duration` on the outbound video track.
  virtual runtime::Task<runtime::Result<void>> send_video(std::vector<std::uint8_t> data,
                                                          std::chrono::nanoseconds duration) = 0;
  // Sends one text message on the data channel.
  virtual runtime::Task<runtime::Result<void>> send_text(std::string text) = 0;
  // Closes the session; its own error is of no interest to the host.
  virtual runtime::Task<void> close() = 0;
  // Makes the encode loop's next frame a keyframe.
  virtual void request_keyframe() = 0;
};

}  // namespace kelvora
