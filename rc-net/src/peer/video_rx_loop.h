// The viewer's reception of the host's video: the on-track handler takes the video track, records its
// SSRC and starts one receive loop per track. The loop counts packets and sequence gaps, joins the
// packets into whole VP8 frames handed on as Sample events, and asks for a keyframe with a PLI when a
// gap stays open or the frame assembler drops packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <rtc/peer_connection.h>
#include <rtc/track_remote.h>
#include <runtime/task.h>
#include <runtime/time.h>

#include "rc-net/peer_event.h"
#include "rc-net/rx_stats.h"
#include "rc-net/session.h"

namespace rc_net {

// The frame assembler's window in packets, the track's clock and the assembler's delay limit.
inline constexpr std::uint16_t ASSEMBLER_MAX_LATE = 2048;
inline constexpr std::uint32_t VIDEO_CLOCK_RATE = 90000;
inline constexpr std::chrono::milliseconds ASSEMBLER_MAX_DELAY_MS{300};
// An open gap asks for a keyframe once it is this old.
inline constexpr std::chrono::milliseconds GAP_PLI_AFTER_MS{200};
// The statistics line comes at most this often.
inline constexpr std::chrono::seconds RX_STATS_EVERY_SECS{5};

// What became of one PLI the loop wanted to write.
enum class PliWrite {
  sent,           // the stack wrote it
  failed,         // the stack refused the write
  no_connection,  // the peer connection is gone
};

// Writes one PLI (sender SSRC 0) for the given media SSRC.
using PliWriter = std::function<runtime::Task<PliWrite>(std::uint32_t media_ssrc)>;

// Writes through the peer connection's RTCP writer while the connection still exists; holds it only
// for the write.
PliWriter pli_writer_for(std::weak_ptr<rtc::PeerConnection> peer_connection);

// Installs the on-track handler; it keeps only a weak reference to the connection.
void register_track_handler(const std::shared_ptr<rtc::PeerConnection>& peer_connection, PeerEventSender peer_events,
                            std::shared_ptr<std::atomic<std::uint32_t>> remote_ssrc, std::shared_ptr<LastPli> last_pli,
                            std::shared_ptr<RxStats> rx_stats);

// A remote track of kind "video" gets its SSRC stored and a detached receive loop; others are dropped.
runtime::Task<void> handle_remote_track(std::shared_ptr<rtc::TrackRemote> track, PliWriter write_pli,
                                        PeerEventSender peer_events,
                                        std::shared_ptr<std::atomic<std::uint32_t>> remote_ssrc,
                                        std::shared_ptr<LastPli> last_pli, std::shared_ptr<RxStats> rx_stats);

// Runs until the track's read fails or the event receiver is gone. `now` is the monotonic clock the
// loop measures gaps and statistics by.
runtime::Task<void> video_rx_loop(std::shared_ptr<rtc::TrackRemote> track, std::shared_ptr<RxStats> rx_stats,
                                  std::shared_ptr<LastPli> last_pli, PliWriter write_pli, PeerEventSender peer_events,
                                  std::uint32_t remote_ssrc_value,
                                  std::function<runtime::Clock::time_point()> now = runtime::Clock::now);

}  // namespace rc_net
