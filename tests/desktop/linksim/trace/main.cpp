// Prints a run of the link simulation: a link of 4 Mbit/s that drops to 2 Mbit/s (50 ms queue),
// as the shaped-link benchmark runs it, with the trace a second at a time, every change of the
// target with the key frame before it, and the figures of the run after the drop.
//
//   desktop_linksim_trace [seconds, 60] [seed, 1] [drop at s, 10] [shared: 1 to send the RTCP
//                         through the link's queue too, 0] [a variant, as linksim/variant.h
//                         reads it; the program as it is]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "linksim/link_sim.h"
#include "linksim/variant.h"

using namespace kelvora::linksim;
using namespace std::chrono_literals;

namespace {

long arg(int argc, char** argv, int i, long otherwise) { return argc > i ? std::atol(argv[i]) : otherwise; }

// The last key frame at or before t.
const Frame* key_before(const LinkSimResult& r, Ms t) {
  const Frame* key = nullptr;
  for (const Frame& f : r.frames) {
    if (f.t > t) break;
    if (f.key) key = &f;
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  LinkSimConfig c;
  c.duration = std::chrono::seconds(arg(argc, argv, 1, 60));
  c.seed = static_cast<std::uint64_t>(arg(argc, argv, 2, 1));
  const Ms drop = std::chrono::seconds(arg(argc, argv, 3, 10));
  c.reverse.shares_queue = arg(argc, argv, 4, 0) != 0;
  if (argc > 5) {
    const Variant variant(argv[5]);
    for (const std::string& item : variant.unknown) std::fprintf(stderr, "unknown setting %s\n", item.c_str());
    variant.apply(c);
  }
  c.link.kbps = 4000;
  c.link.changes = {{drop, 2000}};
  const LinkSimResult r = run_link_sim(c);

  std::printf("   t s  target  sent  recv  queue max  link lost  viewer lost  decisions (kbit/s, bytes)\n");
  for (Ms from = 0s; from < c.duration; from += 1s) {
    std::uint64_t sent = 0, received = 0, lost = 0;
    std::int64_t viewer_lost = 0;
    std::size_t queue = 0;
    std::string reasons;
    for (const Sample& s : r.trace) {
      if (s.t <= from || s.t > from + 1s) continue;
      sent += s.sent_bytes;
      received += s.received_bytes;
      lost += s.link_lost;
      viewer_lost += s.viewer_lost;
      queue = std::max(queue, s.link_queue_bytes);
      for (const std::string& reason : s.reasons)
        if (reasons.empty() || reasons.rfind(reason) != reasons.size() - reason.size()) reasons += " " + reason;
    }
    std::printf("%6.0f  %6d  %4lu  %4lu  %9zu  %9lu  %11ld %s\n", double((from + 1s).count()) / 1000,
                r.target_at(from + 1s), sent * 8 / 1000, received * 8 / 1000, queue, lost, viewer_lost, reasons.c_str());
  }

  std::printf("\nchanges of the target after the drop, with the key frame before each:\n");
  std::size_t loss_cuts = 0, overuse_cuts = 0, near_key = 0;
  for (const Decision& d : r.decisions) {
    if (!d.changed || d.t <= drop || d.reason.starts_with("increase")) continue;
    const Frame* key = key_before(r, d.t);
    const long since = key ? static_cast<long>((d.t - key->t).count()) : -1;
    std::printf("  %8.1f s  %-8s -> %5d   key frame %5ld ms before (%zu bytes%s)\n", double(d.t.count()) / 1000,
                d.reason.c_str(), d.kbps, since, key ? key->bytes : 0, key && key->requested ? ", asked for" : "");
    loss_cuts += d.reason == "loss";
    overuse_cuts += d.reason == "overuse";
    near_key += since >= 0 && since <= 500;
  }
  const Ms end = c.duration;
  const Ms settled = drop + 10s;
  std::printf("\nafter the drop: final (last 5 s) %.0f kbit/s, mean from %lds %.0f, range %d to %d\n",
              r.mean_target(end - 5s, end), static_cast<long>(settled.count() / 1000), r.mean_target(settled, end),
              r.min_target(settled, end), r.max_target(settled, end));
  std::printf("lost from %lds: %.2f %% at the link, %.2f %% at the viewer\n", static_cast<long>((drop + 5s).count() / 1000),
              r.link_loss_pct(drop + 5s, end), r.viewer_loss_pct(drop + 5s, end));
  std::printf("cuts after the drop: %zu loss, %zu overuse; %zu within 500 ms of a key frame\n", loss_cuts, overuse_cuts,
              near_key);
  std::printf("key frames after the drop: %ld (%ld asked for); PLIs %lu, NACKs %lu, resends %lu, pacer drops %lu\n",
              static_cast<long>(std::count_if(r.frames.begin(), r.frames.end(), [&](const Frame& f) { return f.key && f.t > drop; })),
              static_cast<long>(std::count_if(r.frames.begin(), r.frames.end(),
                                              [&](const Frame& f) { return f.requested && f.t > drop; })),
              r.totals.plis, r.totals.nacks, r.totals.retransmissions, r.totals.pacer_drops);
  return 0;
}
