#include "desktop/viewer/viewer_media.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <runtime/select.h>
#include <runtime/spawn.h>
#include <runtime/thread.h>

#include "desktop/app/log.h"

namespace kelvora {

namespace {

using runtime::Clock;

// b - a, or 0 when the counter went down.
std::uint64_t grown(std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; }

// What woke the event loop.
enum class Wake { event, closed, report, second };

struct Woken {
  Wake what = Wake::closed;
  std::optional<rc_net::PeerEvent> event;  // with Wake::event; none when the channel ended
};

// Closes the session from a plain function: the close runs as a task of its own.
void close_in_background(const runtime::Executor& executor, std::shared_ptr<rc_net::Session> session) {
  runtime::spawn(executor, [](std::shared_ptr<rc_net::Session> s) -> runtime::Task<void> {
    runtime::Result<void> closed = co_await s->close_session();
    (void)closed;
  }(std::move(session)));
}

}  // namespace

rc_net::input::Stats viewer_stats_report(std::uint32_t frames, Clock::duration window,
                                         const rc_net::RxStatsSnapshot& before, const rc_net::RxStatsSnapshot& now,
                                         ReportedLink link) {
  rc_net::input::Stats stats;
  const double secs = std::max(std::chrono::duration<double>(window).count(), 0.1);
  stats.fps = static_cast<float>(static_cast<double>(frames) / secs);
  stats.lost = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(grown(before.lost, now.lost), std::numeric_limits<std::uint32_t>::max()));
  stats.jb = 0;
  if (link != ReportedLink::unknown) {
    stats.rl = link == ReportedLink::relay ? 1 : 0;
  }
  return stats;
}

runtime::Task<void> keyframe_request_task(KeyframeReceiver requests, std::shared_ptr<rc_net::Session> session) {
  for (;;) {
    // Awaited into a named value: GCC 12 mishandles an awaited temporary in a loop condition.
    std::optional<KeyframeRequest> request = co_await requests.recv();
    if (!request) break;
    // The session's throttle, its wait for the remote track and its count and line decide;
    // a request that cannot be sent is simply dropped.
    runtime::Result<void> sent = co_await session->send_pli();
    (void)sent;
  }
}

runtime::Task<void> viewer_event_loop(SampleSender samples, KeyframeSender keyframes,
                                      std::shared_ptr<rc_net::Session> session, rc_net::PeerEventReceiver events,
                                      std::shared_ptr<FrameSlot> slot, ViewerMediaOptions options) {
  const bool diag = options.diag ? *options.diag : diag_enabled();
  // Both timers tick first one period after the start: the first report and the first
  // one-second line cover a whole interval.
  const Clock::time_point started = Clock::now();
  runtime::Interval second =
      runtime::interval_at(started + options.diag_period, options.diag_period, runtime::MissedTicks::delay);
  rc_net::RxStatsSnapshot second_snapshot = session->rx_stats_snapshot();
  std::uint64_t vfr = 0;
  runtime::Interval report =
      runtime::interval_at(started + options.stats_period, options.stats_period, runtime::MissedTicks::delay);
  rc_net::RxStatsSnapshot report_snapshot = session->rx_stats_snapshot();
  std::uint32_t frames = 0;
  Clock::time_point window_start = started;
  ReportedLink link = ReportedLink::unknown;

  for (;;) {
    Woken woken;
    if (diag) {
      auto r = co_await runtime::select(events.recv(), session->wait_closed(), report.tick(), second.tick());
      if (r.index() == 0) woken = {Wake::event, std::get<0>(std::move(r))};
      else woken.what = r.index() == 1 ? Wake::closed : r.index() == 2 ? Wake::report : Wake::second;
    } else {
      auto r = co_await runtime::select(events.recv(), session->wait_closed(), report.tick());
      if (r.index() == 0) woken = {Wake::event, std::get<0>(std::move(r))};
      else woken.what = r.index() == 1 ? Wake::closed : Wake::report;
    }

    switch (woken.what) {
      case Wake::closed:
        co_return;
      case Wake::event: {
        if (!woken.event) co_return;  // the transport let go of the channel
        if (auto* picture = std::get_if<rc_net::peer_event::Picture>(&*woken.event)) {
          ++frames;
          slot->publish(std::move(picture->bytes));
        } else if (auto* sample = std::get_if<rc_net::peer_event::Sample>(&*woken.event)) {
          ++vfr;
          ++frames;
          if (options.on_sample) options.on_sample(sample->bytes, Clock::now());
          const SampleQueued queued = samples.push(std::move(sample->bytes));
          if (queued == SampleQueued::closed) co_return;  // the decode thread is gone
          if (queued == SampleQueued::dropped_oldest) {
            // The decoder's chain of references is broken until the next keyframe.
            (void)keyframes.try_send(KeyframeRequest{});
          }
        } else if (auto* hello = std::get_if<rc_net::peer_event::HostHello>(&*woken.event)) {
          if (!hello->control) options.log("[viewer] view only: the host does not play this viewer's input");
          if (options.on_host_control) options.on_host_control(hello->control);
        }
        // The host's other texts are not acted on here.
        break;
      }
      case Wake::report: {
        if (link == ReportedLink::unknown) {
          std::optional<rc_net::LinkInfo> pair = co_await session->link_kind();
          if (pair) {
            const bool relay = pair->pair.find("relay") != std::string::npos;
            link = relay ? ReportedLink::relay : ReportedLink::direct;
            options.log(fmt::format("[viewer] link={} (canvas) {}", relay ? "Relay" : "Direct", outside_text(pair->pair)));
          }
        }
        const rc_net::RxStatsSnapshot now = session->rx_stats_snapshot();
        const rc_net::InputMsg stats =
            viewer_stats_report(frames, Clock::now() - window_start, report_snapshot, now, link);
        runtime::Result<void> sent = co_await session->send_input(stats);
        (void)sent;  // a report that cannot go out is lost
        report_snapshot = now;
        frames = 0;
        window_start = Clock::now();
        break;
      }
      case Wake::second: {
        const rc_net::RxStatsSnapshot now = session->rx_stats_snapshot();
        options.log(fmt::format("[diag1s] viewer rtp={} lost={} gaps={} pli={} vfr={}",
                                grown(second_snapshot.pkts, now.pkts), grown(second_snapshot.lost, now.lost),
                                grown(second_snapshot.gaps, now.gaps), grown(second_snapshot.pli_sent, now.pli_sent),
                                vfr));
        second_snapshot = now;
        vfr = 0;
        break;
      }
    }
  }
}

runtime::Result<void> start_viewer_media(const runtime::Executor& executor, std::shared_ptr<rc_net::Session> session,
                                         rc_net::PeerEventReceiver events, std::shared_ptr<FrameSlot> slot,
                                         ViewerMediaOptions options) {
  runtime::Result<DecodeTools> tools = options.make_tools();
  if (!tools) {
    options.log(fmt::format("[viewer] {}", tools.error()));
    close_in_background(executor, std::move(session));
    return std::move(tools).take_error();
  }

  auto [keyframe_tx, keyframe_rx] = make_keyframe_channel();
  runtime::spawn(executor, keyframe_request_task(std::move(keyframe_rx), session));

  auto [sample_tx, sample_rx] = make_sample_channel(options.sample_queue_limit);
  try {
    // Started like every media thread: an exception escaping it is reported as a panic and ends
    // only this thread. The session is closed with it, since its pictures stop for good.
    runtime::spawn_thread("viewer-decode", [tools = std::move(*tools), rx = std::move(sample_rx), tx = keyframe_tx,
                                            slot, decode = options.decode, log = options.log, executor,
                                            weak = std::weak_ptr<rc_net::Session>(session)]() mutable {
      try {
        viewer_decode_thread(std::move(tools), std::move(rx), std::move(tx), std::move(slot), std::move(decode));
      } catch (...) {
        log("[viewer] decode thread failed - closing the session");
        if (std::shared_ptr<rc_net::Session> s = weak.lock()) close_in_background(executor, std::move(s));
        throw;
      }
    });
  } catch (const std::system_error& e) {
    const std::string text = fmt::format("decode thread could not start: {}", e.what());
    options.log(fmt::format("[viewer] {}", text));
    close_in_background(executor, std::move(session));
    return runtime::error(text);
  }

  runtime::spawn(executor, viewer_event_loop(std::move(sample_tx), std::move(keyframe_tx), std::move(session),
                                             std::move(events), std::move(slot), std::move(options)));
  return {};
}

}  // namespace kelvora
