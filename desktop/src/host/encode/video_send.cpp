// The video send task and its error accounting.
#include "desktop/host/encode/video_send.h"

#include <fmt/format.h>

#include <runtime/select.h>
#include <runtime/time.h>

#include "desktop/app/log.h"

namespace kelvora {
namespace {

constexpr std::uint32_t kErrorLogEvery = 100;

struct SendCounts {
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
};

// Writes one frame and does the accounting; true when the session is to be closed.
runtime::Task<bool> send_frame(HostLink& link, EncodedFrame frame, SendErrorRun& run, SendCounts& counts,
                               const LogFn& log) {
  const std::size_t size = frame.data.size();
  runtime::Result<void> result = co_await link.send_video(std::move(frame.data), frame.duration);
  if (result) {
    run.succeeded();
    counts.sent += 1;
    counts.bytes += size;
    co_return false;
  }
  co_return run.failed(result.error(), log);
}

}  // namespace

bool SendErrorRun::failed(std::string_view error, const LogFn& log) {
  errors += 1;
  if (errors == 1 || errors % kErrorLogEvery == 0) log(fmt::format("[host] send_video error #{}: {}", errors, error));
  if (errors < kSendErrorsBeforeClose) return false;
  log("[host] send_video failing persistently - closing session");
  return true;
}

bool retire_generation(const SessionGen& session_gen, std::uint64_t gen) {
  std::uint64_t expected = gen;
  return session_gen->compare_exchange_strong(expected, gen + 1);
}

runtime::Task<void> video_send_loop(std::shared_ptr<HostLink> link, FrameRx frames, SessionGen session_gen,
                                    std::uint64_t gen, VideoSendOptions options) {
  const LogFn& log = options.log;
  // A session that closes before its data channel ever opened ends the task here too, so that
  // its generation is retired and its encode and capture threads stop.
  const auto opened = co_await runtime::select(link->wait_channel_open(), link->wait_closed());
  if (opened.index() == 0) {
    SendErrorRun run;
    SendCounts counts;
    const bool diag = options.diag ? *options.diag : diag_enabled();
    runtime::Interval diag_timer = runtime::interval(options.diag_every);
    for (;;) {
      std::optional<EncodedFrame> frame;
      if (diag) {
        auto next = co_await runtime::select(frames.recv(), link->wait_closed(), diag_timer.tick());
        if (next.index() == 1) break;
        if (next.index() == 2) {
          log(fmt::format("[diag1s] host sent={} bytes={}", counts.sent, counts.bytes));
          counts = {};
          continue;
        }
        frame = std::get<0>(std::move(next));
      } else {
        auto next = co_await runtime::select(frames.recv(), link->wait_closed());
        if (next.index() == 1) break;
        frame = std::get<0>(std::move(next));
      }
      if (!frame) break;  // the encode loop has returned and the queue is empty
      if (co_await send_frame(*link, std::move(*frame), run, counts, log)) {
        co_await link->close();
        break;
      }
    }
  }
  if (retire_generation(session_gen, gen)) {
    log(fmt::format("[host] session transport closed - capture stopped (gen {} reaped)", gen));
  }
}

}  // namespace kelvora
