// The keep-alive task of a device-connect socket.
//
// The socket is split: a reader task of its own keeps one read waiting all the time (a read is
// never abandoned and restarted, which would end the connection), and this loop pings and closes
// on the write half.
#include "rc-net/signal/keep_alive.h"

#include <utility>

#include <fmt/format.h>
#include <runtime/select.h>
#include <runtime/spawn.h>
#include <runtime/time.h>

#include "signal/spawn_executor.h"

namespace rc_net {
namespace {

// Reads and drops everything until the socket ends: the server closes it, the stream ends or a
// read fails.
runtime::Task<void> discard_incoming(SignalStream& stream) {
  for (;;) {
    auto text = co_await next_text(stream);
    if (!text) co_return;
  }
}

// Drops `gone` when the socket has ended; stops reading when `quit` fires or is dropped.
runtime::Task<void> read_until_end(SignalStream stream, runtime::CancelSender gone, runtime::CancelReceiver quit) {
  (void)co_await runtime::select(discard_incoming(stream), quit.recv());
}

}  // namespace

runtime::Task<void> device_keepalive(SignalSocket socket, runtime::CancelReceiver stop,
                                     std::chrono::milliseconds period) {
  auto [stream, sink] = split_signal_socket(std::move(socket));
  auto [gone_tx, gone_rx] = runtime::cancel_pair();
  auto [quit_tx, quit_rx] = runtime::cancel_pair();  // dropped when this task ends
  runtime::spawn(co_await detail::spawn_executor(),
                 read_until_end(std::move(stream), std::move(gone_tx), std::move(quit_rx)));

  auto ticker = runtime::interval_at(runtime::Clock::now() + period, period, runtime::MissedTicks::delay);
  for (;;) {
    auto ready = co_await runtime::select(stop.recv(), ticker.tick(), gone_rx.recv());
    if (ready.index() == 0) {
      (void)co_await close_signal_sink(sink);
      co_return;
    }
    if (ready.index() == 2) co_return;
    auto pinged = co_await send_ping(sink);
    if (!pinged) {
      fmt::print(stderr, "[rc-net] device ws keepalive failed: {}\n", pinged.error());
      co_return;
    }
  }
}

}  // namespace rc_net
