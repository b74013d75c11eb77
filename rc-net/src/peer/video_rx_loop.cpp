/*
 * Receives the remote video track and turns its RTP packets into Sample events. The track handler
 * stores the SSRC and spawns video_rx_loop, which passes each packet first through the gap tracker
 * and then through the sample builder. Either one can lead to a PLI, and both share the one
 * throttle stamp in LastPli. PLIs leave through a PliWriter, so the loop itself never holds the
 * peer connection.
 */
#include "peer/video_rx_loop.h"

#include "peer/seq_gap.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <rtc/sample_builder.h>
#include <rtc/vp8_depacketizer.h>
#include <runtime/spawn.h>

namespace rc_net {
namespace {

// The weak pointer is taken by value, so the coroutine owns it across its waits. The locked
// pointer then keeps the connection alive until write_rtcp has finished.
runtime::Task<PliWrite> write_pli_through(std::weak_ptr<rtc::PeerConnection> weak, std::uint32_t media_ssrc) {
  auto peer_connection = weak.lock();
  if (!peer_connection) co_return PliWrite::no_connection;
  std::vector<rtc::RtcpPacket> packets{rtc::PictureLossIndication{0, media_ssrc}};
  auto written = co_await peer_connection->write_rtcp(std::move(packets));
  co_return written.ok() ? PliWrite::sent : PliWrite::failed;
}

}  // namespace

PliWriter pli_writer_for(std::weak_ptr<rtc::PeerConnection> peer_connection) {
  return [weak = std::move(peer_connection)](std::uint32_t media_ssrc) { return write_pli_through(weak, media_ssrc); };
}

void register_track_handler(const std::shared_ptr<rtc::PeerConnection>& peer_connection, PeerEventSender peer_events,
                            std::shared_ptr<std::atomic<std::uint32_t>> remote_ssrc, std::shared_ptr<LastPli> last_pli,
                            std::shared_ptr<RxStats> rx_stats) {
  // The handler lives in the connection, so it holds the connection only weakly.
  peer_connection->on_track([write_pli = pli_writer_for(peer_connection), events = std::move(peer_events),
                             remote_ssrc = std::move(remote_ssrc), last_pli = std::move(last_pli),
                             rx_stats = std::move(rx_stats)](std::shared_ptr<rtc::TrackRemote> track) {
    // The handler may run for more than one track, so the captures are copied on each call; only
    // the track is moved.
    return handle_remote_track(std::move(track), write_pli, events, remote_ssrc, last_pli, rx_stats);
  });
}

runtime::Task<void> handle_remote_track(std::shared_ptr<rtc::TrackRemote> track, PliWriter write_pli,
                                        PeerEventSender peer_events,
                                        std::shared_ptr<std::atomic<std::uint32_t>> remote_ssrc,
                                        std::shared_ptr<LastPli> last_pli, std::shared_ptr<RxStats> rx_stats) {
  if (track->kind() != "video") co_return;
  // Read before the track is moved into the loop below.
  const std::uint32_t ssrc = track->ssrc();
  remote_ssrc->store(ssrc);
  auto executor = co_await boost::asio::this_coro::executor;
  // The loop is spawned rather than awaited, so the on-track handler returns at once while the
  // loop goes on reading.
  runtime::spawn(executor, video_rx_loop(std::move(track), std::move(rx_stats), std::move(last_pli),
                                         std::move(write_pli), std::move(peer_events), ssrc));
}

runtime::Task<void> video_rx_loop(std::shared_ptr<rtc::TrackRemote> track, std::shared_ptr<RxStats> rx_stats,
                                  std::shared_ptr<LastPli> last_pli, PliWriter write_pli, PeerEventSender peer_events,
                                  std::uint32_t remote_ssrc_value, std::function<runtime::Clock::time_point()> now) {
  rtc::SampleBuilder assembler(ASSEMBLER_MAX_LATE, VIDEO_CLOCK_RATE, std::make_unique<rtc::Vp8Depacketizer>());
  assembler.set_max_time_delay(ASSEMBLER_MAX_DELAY_MS);
  SeqGapTracker gaps;
  // Starting from the present puts the first statistics line at least RX_STATS_EVERY_SECS after
  // the start.
  auto last_stats_at = now();
  RxStats& stats = *rx_stats;

  for (;;) {
    auto read = co_await track->read_rtp();
    if (!read) co_return;
    const rtc::RtpPacket& packet = read->packet;
    stats.pkts.fetch_add(1);
    const std::uint16_t seq = packet.header.sequence_number;

    // Sequence tracking: forward jumps open (or widen) a gap, late packets fill it.
    const SeqGapTracker::Seen seen = gaps.observe(seq, now());
    // A jump that widens an open gap adds to lost but not to gaps. If 10 is expected and 13
    // arrives, lost grows by 3 and gaps by 1; a late 11 then takes lost down to 2.
    if (seen.gap_opened) stats.gaps.fetch_add(1);
    if (seen.lost_change > 0) stats.lost.fetch_add(std::uint64_t(seen.lost_change));
    if (seen.lost_change < 0) stats.lost.fetch_sub(1);

    // A gap that late packets have not healed in time asks for a keyframe.
    if (gaps.unhealed(GAP_PLI_AFTER_MS, now()) && allow_pli(*last_pli, now())) {
      // The count is read before the write because close() sets it to zero. By now allow_pli has
      // already stamped the throttle, so a refused write also waits out the interval before the
      // next try.
      const std::uint32_t missing = gaps.missing();
      const PliWrite outcome = co_await write_pli(remote_ssrc_value);
      if (outcome == PliWrite::sent) {
        stats.pli_sent.fetch_add(1);
        fmt::print(stderr, "[rc-net] seq gap ({} pkts) unhealed {}ms -> PLI sent\n", missing,
                   GAP_PLI_AFTER_MS.count());
      }
      // A refused write leaves the gap open, so the next packet past the throttle tries again.
      if (outcome != PliWrite::failed) gaps.close();
    }

    // Checked only when a packet arrives, so a silent track prints nothing.
    if (now() - last_stats_at >= RX_STATS_EVERY_SECS) {
      last_stats_at = now();
      fmt::print(stderr, "[rc-net] video rx: pkts={} lost={} gaps={} asm_dropped={} pli_sent={}\n", stats.pkts.load(),
                 stats.lost.load(), stats.gaps.load(), stats.asm_dropped.load(), stats.pli_sent.load());
    }

    assembler.push(packet);
    std::uint64_t new_drops = 0;
    // One packet can complete several frames, so the assembler is drained before the next read.
    while (auto frame = assembler.pop()) {
      const auto dropped = frame->prev_dropped_packets;
      const auto padding = frame->prev_padding_packets;
      // Padding packets carry no picture data and are not counted as loss: 5 dropped with 2 of
      // them padding adds 3. The comparison also keeps the subtraction from going below zero.
      if (dropped > padding) {
        new_drops += dropped - padding;
        stats.asm_dropped.fetch_add(dropped - padding);
      }
      // Tested after the drop count, so losses reported with an empty frame still count.
      if (frame->data.empty()) continue;
      PeerEvent event{peer_event::Sample{std::move(frame->data)}};
      if (co_await peer_events.send(std::move(event))) co_return;  // the receiver is gone
    }

    // new_drops is tested first because allow_pli stamps the throttle whenever it says yes; the
    // other order would use up the interval with nothing to ask for. A PLI just sent for a gap
    // holds this one back.
    if (new_drops > 0 && allow_pli(*last_pli, now())) {
      if (co_await write_pli(remote_ssrc_value) == PliWrite::sent) {
        stats.pli_sent.fetch_add(1);
        fmt::print(stderr, "[rc-net] assembler dropped {} pkts -> PLI sent\n", new_drops);
      }
    }
  }
}

}  // namespace rc_net
