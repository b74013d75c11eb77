// The receive and picture-loss counters of one session. They are never reset; readers work with
// differences between snapshots.
#pragma once

#include <atomic>
#include <cstdint>

namespace rc_net {

// A plain copy of the six counters, read one after another (not together atomically).
struct RxStatsSnapshot {
  std::uint64_t pkts = 0;
  std::uint64_t lost = 0;
  std::uint64_t gaps = 0;
  std::uint64_t asm_dropped = 0;
  std::uint64_t pli_sent = 0;
  std::uint64_t pli_received = 0;
  friend bool operator==(const RxStatsSnapshot&, const RxStatsSnapshot&) = default;
};

struct RxStats {
  std::atomic<std::uint64_t> pkts{0};          // RTP packets received on the remote video track
  std::atomic<std::uint64_t> lost{0};          // packets still missing from sequence gaps
  std::atomic<std::uint64_t> gaps{0};          // sequence gaps opened
  std::atomic<std::uint64_t> asm_dropped{0};   // packets the frame assembler gave up (padding not counted)
  std::atomic<std::uint64_t> pli_sent{0};      // picture-loss indications this side sent
  std::atomic<std::uint64_t> pli_received{0};  // picture-loss indications received from the viewer

  RxStatsSnapshot snapshot() const {
    RxStatsSnapshot s;
    s.pkts = pkts.load();
    s.lost = lost.load();
    s.gaps = gaps.load();
    s.asm_dropped = asm_dropped.load();
    s.pli_sent = pli_sent.load();
    s.pli_received = pli_received.load();
    return s;
  }
};

}  // namespace rc_net
