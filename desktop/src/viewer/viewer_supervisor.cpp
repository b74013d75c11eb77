#include "desktop/viewer/viewer_supervisor.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <runtime/select.h>

#include "desktop/app/log.h"
#include "desktop/connect/active_session.h"
#include <runtime/spawn.h>

namespace kelvora {

namespace {

using runtime::Clock;

// What the watch loop saw of the link at one look.
struct LifeSigns {
  std::uint64_t packets = 0;
  std::uint64_t messages = 0;
  bool operator==(const LifeSigns&) const = default;
};

class Supervisor {
 public:
  Supervisor(ViewerSupervisorEnv env, std::shared_ptr<rc_net::Session> session)
      : env_(std::move(env)), watched_(std::move(session)) {}

  runtime::Task<void> run() {
    co_await watch();
    std::optional<ReconnectTarget> target = death_check();
    if (!target) co_return;
    env_.emit("link-lost");
    env_.log("[reconnect] session died - auto-reconnect engaged");
    co_await redial(*target);
  }

 private:
  LifeSigns look() const {
    LifeSigns signs;
    signs.packets = watched_->rx_stats_snapshot().pkts;
    if (env_.host_messages) signs.messages = env_.host_messages(*watched_);
    return signs;
  }

  // Returns once the session has closed, or after closing it as a zombie. A session that
  // closes before its data channel opens counts as closed like any other.
  runtime::Task<void> watch() {
    co_await watched_->wait_channel_open();
    LifeSigns last;
    Clock::time_point last_change = Clock::now();
    for (;;) {
      auto r = co_await runtime::select(watched_->wait_closed(), runtime::sleep(env_.timings.tick));
      if (r.index() == 0) co_return;
      const LifeSigns now = look();
      if (!(now == last)) {
        last = now;
        last_change = Clock::now();
        continue;
      }
      if (now.packets == 0) continue;  // no video yet: never judged a zombie
      if (Clock::now() - last_change < env_.timings.zombie_quiet) continue;
      env_.log(fmt::format("[reconnect] video quiet {}s with an open pc - closing the zombie transport",
                           std::chrono::duration_cast<std::chrono::seconds>(env_.timings.zombie_quiet).count()));
      runtime::Result<void> closed = co_await watched_->close_session();
      (void)closed;
      co_return;
    }
  }

  // The target to redial, or none when the dead session is not the active one any more, a
  // connect the user started is displacing it, or nothing is to be redialled.
  std::optional<ReconnectTarget> death_check() {
    bool active = false;
    {
      auto slot = env_.app->active_session.lock();
      active = *slot == watched_;
    }
    if (env_.app->displaced_session.lock()->lock() == watched_) active = false;
    std::optional<ReconnectTarget> target = *env_.app->reconnect_target.lock();
    if (!active) return std::nullopt;
    return target;
  }

  runtime::Task<void> redial(const ReconnectTarget& target) {
    Clock::duration delay = env_.timings.first_wait;
    const std::uint32_t attempts = env_.timings.attempts;
    for (std::uint32_t n = 1; n <= attempts; ++n) {
      co_await runtime::sleep(delay);
      delay = std::min(delay * 2, env_.timings.max_wait);

      // Registered before the target is looked at, so a stop after the look is not missed.
      runtime::Notify::Waiter stopped = env_.app->reconnect_stopped.prepare();
      if (!env_.app->reconnect_target.lock()->has_value()) {
        env_.log("[reconnect] cancelled (user stopped)");
        co_return;
      }
      if (another_session_active()) {
        env_.log("[reconnect] a newer session took over - standing down");
        co_return;
      }
      env_.log(fmt::format("[reconnect] attempt {}", n));

      // The stop ends the flow where it is (its socket and whatever it built go with it).
      auto raced = co_await runtime::select(env_.redial(target), stopped.wait());
      if (raced.index() == 1) {
        env_.log("[reconnect] cancelled (user stopped)");
        co_return;
      }
      runtime::Result<RestoredSession> attempt = std::get<0>(std::move(raced));
      std::string failure;
      if (attempt) {
        Installed installed = co_await install(std::move(*attempt));
        if (installed == Installed::restored) {
          env_.log(fmt::format("[reconnect] restored on attempt {}", n));
          env_.emit("link-restored");
          co_return;
        }
        if (installed == Installed::stood_down) co_return;
        failure = std::move(media_error_);
      } else {
        failure = attempt.error();
      }

      env_.log(fmt::format("[reconnect] attempt {} failed: {}", n, outside_text(failure)));
      if (is_auth_rejection(failure)) {
        env_.log("[reconnect] auth rejected - asking the user to re-verify");
        env_.emit("reconnect-needs-auth");
        co_return;
      }
    }
    env_.log(fmt::format("[reconnect] gave up after {} attempts", attempts));
    env_.emit("reconnect-gave-up");
  }

  bool another_session_active() {
    auto slot = env_.app->active_session.lock();
    return *slot && *slot != watched_;
  }

  enum class Installed { restored, stood_down, media_failed };

  // Installs the restored session unless the user stopped or another session took over while
  // the attempt ran; in those cases the restored session is closed and nothing of it stays.
  runtime::Task<Installed> install(RestoredSession restored) {
    std::shared_ptr<rc_net::Session> fresh = restored.session;
    std::shared_ptr<rc_net::Session> displaced;
    bool taken_over = false;
    {
      auto slot = env_.app->active_session.lock();
      if (*slot && *slot != watched_) {
        taken_over = true;
      } else {
        displaced = std::exchange(*slot, fresh);
      }
    }
    if (taken_over) {
      runtime::Result<void> closed = co_await fresh->close_session();
      (void)closed;
      env_.log("[reconnect] a newer session took over - standing down");
      co_return Installed::stood_down;
    }
    if (displaced) {
      runtime::Result<void> closed = co_await displaced->close_session();
      (void)closed;
    }

    // The stop command empties the target before it takes the active session: with the target
    // gone now, the user stopped while the attempt ran, and the restored session must not stay.
    if (!env_.app->reconnect_target.lock()->has_value()) {
      bool ours = false;
      {
        auto slot = env_.app->active_session.lock();
        if (*slot == fresh) {
          slot->reset();
          ours = true;
        }
      }
      if (ours) {
        runtime::Result<void> closed = co_await fresh->close_session();
        (void)closed;
      }
      env_.log("[reconnect] cancelled (user stopped)");
      co_return Installed::stood_down;
    }

    if (restored.device) {
      *env_.app->last_ticket.lock() = std::move(restored.device->ticket);
      std::optional<runtime::OneshotSender<std::monostate>> old_stop;
      {
        auto stop = env_.app->device_ws_stop.lock();
        old_stop = std::exchange(*stop, std::move(restored.device->keepalive_stop));
      }
      // old_stop is released here, unsent: the earlier device socket's keep-alive ends.
    }

    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    runtime::Result<void> media = env_.start_media(executor, fresh, std::move(restored.events));
    if (!media) {
      // The restored session was closed by the media start; later attempts replace it.
      media_error_ = media.error();
      watched_ = fresh;
      co_return Installed::media_failed;
    }
    spawn_viewer_supervisor(executor, env_, fresh);
    co_return Installed::restored;
  }

  ViewerSupervisorEnv env_;
  std::shared_ptr<rc_net::Session> watched_;
  std::string media_error_;
};

}  // namespace

bool is_auth_rejection(std::string_view error) {
  // Only ASCII letters can lower-case into these ASCII needles (no other character's lower
  // case is one of their letters), so an ASCII fold finds exactly what a full one would.
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("2fa") != std::string::npos || lower.find("invalid session") != std::string::npos;
}

runtime::Task<void> viewer_supervisor(ViewerSupervisorEnv env, std::shared_ptr<rc_net::Session> session) {
  Supervisor supervisor(std::move(env), std::move(session));
  co_await supervisor.run();
}

runtime::Task<runtime::Result<void>> install_supervised_session(std::shared_ptr<App> app, ViewerSupervisorEnv env,
                                                                std::shared_ptr<rc_net::Session> session,
                                                                rc_net::PeerEventReceiver events) {
  co_await replace_active_session(app, session);
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::Result<void> started = env.start_media(executor, session, std::move(events));
  if (!started) {
    co_await withdraw_viewer_session(app, session);
    co_return started;
  }
  spawn_viewer_supervisor(executor, std::move(env), session);
  co_return runtime::Result<void>();
}

void spawn_viewer_supervisor(const runtime::Executor& executor, ViewerSupervisorEnv env,
                             std::shared_ptr<rc_net::Session> session) {
  runtime::spawn(executor, viewer_supervisor(std::move(env), std::move(session)));
}

}  // namespace kelvora
