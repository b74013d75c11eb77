// HostLink over rc_net::Session (each operation is the session's own), and the host media of a
// peer session.
#include "desktop/host/session/session_link.h"

#include "desktop/host/session/host_media.h"

namespace kelvora {
namespace {

class SessionLink final : public HostLink {
 public:
  explicit SessionLink(std::shared_ptr<rc_net::Session> session) : session_(std::move(session)) {}

  runtime::Task<void> wait_channel_open() override { return session_->wait_channel_open(); }
  runtime::Task<void> wait_closed() override { return session_->wait_closed(); }
  bool is_closed() const override { return session_->is_closed(); }
  runtime::Task<runtime::Result<void>> send_video(std::vector<std::uint8_t> data,
                                                  std::chrono::nanoseconds duration) override {
    // The frame lives in this coroutine until the session has copied it.
    co_return co_await session_->send_video(data, duration);
  }
  runtime::Task<runtime::Result<void>> send_text(std::string text) override {
    co_return co_await session_->send_text_message(text);
  }
  runtime::Task<void> close() override { (void)co_await session_->close_session(); }
  void request_keyframe() override { session_->request_keyframe(); }

 private:
  std::shared_ptr<rc_net::Session> session_;
};

}  // namespace

std::shared_ptr<HostLink> session_link(std::shared_ptr<rc_net::Session> session) {
  return std::make_shared<SessionLink>(std::move(session));
}

void start_host_media(const runtime::Executor& executor, SessionGen session_gen, CaptureRes capture_res,
                      std::shared_ptr<rc_net::Session> session, rc_net::PeerEventReceiver events,
                      HostMediaOptions options) {
  HostMediaSession parts{session_link(session), session->twcc_feedback(), session->keyframe_requested(), {}};
  if (const std::shared_ptr<rtc::PeerConnection>& pc = session->peer_connection()) {
    // The encode loop paces the transport at a multiple of its target; media the pacer had to drop
    // for its age makes the next frame a key frame, as a PLI does.
    std::weak_ptr<rtc::PeerConnection> weak = pc;
    parts.pacing_rate = [weak](std::uint64_t bits_per_second) {
      if (auto pc = weak.lock()) pc->set_pacing_rate(bits_per_second);
    };
    pc->on_paced_media_dropped([flag = session->keyframe_requested()] { flag->store(true); });
  }
  start_host_media(executor, std::move(session_gen), std::move(capture_res), std::move(parts), std::move(events),
                   std::move(options));
}

}  // namespace kelvora
