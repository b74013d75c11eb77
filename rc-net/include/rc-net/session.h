// One live WebRTC session of either role, shared by the transport and the session tasks.
#pragma once

#include <atomic>
#include <memory>

namespace rc_net {

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session is over; the flag only ever goes from false to true.
  bool is_closed() const;

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace rc_net
