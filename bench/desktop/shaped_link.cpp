// Rate control when the capacity halves: the loopback link, limited by tc to 4 Mbit/s, drops to
// 2 Mbit/s; how long the sender's target takes to settle and how many packets the receiver lost
// meanwhile. Then the link is raised to 8 Mbit/s: how long the target takes to reach 75 % of it. Three pairs in one run over the same link: our host to our viewer, our host to
// headless Chromium, and Chromium to Chromium as the reference. The program moves into a network
// namespace of its own first (run it as root); see bench/README.md.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "shaped/link_shaper.h"
#include "shaped/shaped_rig.h"

namespace {

using namespace kelvora::shaped;

constexpr int kBeforeKbit = 4000;
constexpr int kAfterKbit = 2000;
constexpr int kRaisedKbit = 8000;
constexpr double kReachShare = 0.75;

struct Row {
  std::string pair;
  double before_kbps = 0;
  Settling settled;
  std::optional<double> closed_after_s;  // the session ended this long after the drop
  std::optional<double> reach_s;         // from the raise to the first sample at 75 % of 8 Mbit/s
  double raised_final_kbps = 0;          // the mean target over the last 5 s at 8 Mbit/s
  Delivery raised;                       // lost and received at 8 Mbit/s
};

// Warm-up at 4 Mbit/s, then the drop to 2 Mbit/s and the record after it. A session that ends
// ends the record: the samples from then on are not counted.
Row measure(const std::string& pair, LinkShaper& shaper, double warmup_s, double record_s, double raised_s,
            const std::function<Sample()>& take) {
  std::vector<Sample> s;
  const Clock::time_point t0 = Clock::now();
  record(s, t0, warmup_s, take);
  Row row;
  row.pair = pair;
  row.before_kbps = mean_target(between(s, warmup_s - 5, warmup_s));
  if (!shaper.set_rate_kbit(kAfterKbit)) throw std::runtime_error("tc qdisc change failed");
  const double change_t = std::chrono::duration<double>(Clock::now() - t0).count();
  record(s, t0, record_s, take);
  const auto ended = std::find_if(s.begin(), s.end(), [](const Sample& x) { return x.closed; });
  if (ended != s.end()) {
    row.closed_after_s = ended->t - change_t;
    s.erase(ended, s.end());
  }
  row.settled = settling(s, change_t);
  std::fprintf(stderr, "%s: trace after the drop (s, kbit/s):", pair.c_str());
  for (const auto& x : between(s, change_t, 1e18))
    if (static_cast<int>((x.t - change_t) * 4) % 4 == 0) std::fprintf(stderr, " %.0f:%.0f", x.t - change_t, x.target_kbps);
  std::fprintf(stderr, "\n");
  if (row.closed_after_s || raised_s <= 0) return row;

  if (!shaper.set_rate_kbit(kRaisedKbit)) throw std::runtime_error("tc qdisc change failed");
  const double raise_t = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<Sample> r;
  record(r, t0, raised_s, take);
  const auto raised_end = std::find_if(r.begin(), r.end(), [](const Sample& x) { return x.closed; });
  r.erase(raised_end, r.end());
  for (const Sample& x : r)
    if (x.target_kbps >= kReachShare * kRaisedKbit) {
      row.reach_s = x.t - raise_t;
      break;
    }
  if (!r.empty()) row.raised_final_kbps = mean_target(between(r, r.back().t - 5, 1e18));
  row.raised = delivery(r);
  std::fprintf(stderr, "%s: trace after the raise (s, kbit/s):", pair.c_str());
  for (const auto& x : r)
    if (static_cast<int>((x.t - raise_t) * 4) % 4 == 0) std::fprintf(stderr, " %.0f:%.0f", x.t - raise_t, x.target_kbps);
  std::fprintf(stderr, "\n");
  return row;
}

// How often each reason of a change appears in the host's "[gcc]" lines.
void print_reasons(const std::string& pair, const HostRig& host) {
  std::map<std::string, int> counts;
  for (const auto& line : host.log().lines()) {
    if (!line.starts_with("[gcc] ") || line.starts_with("[gcc] hold ")) continue;
    counts[line.substr(6, line.find(' ', 6) - 6)] += 1;
  }
  std::fprintf(stderr, "%s: changes by reason:", pair.c_str());
  for (const auto& [reason, n] : counts) std::fprintf(stderr, " %s=%d", reason.c_str(), n);
  std::fprintf(stderr, "\n");
}

Sample our_host_sample(HostRig& host, std::uint64_t lost, std::uint64_t received) {
  Sample s;
  s.closed = host.session_closed();
  s.target_kbps = host.target_kbps();
  s.lost = lost;
  s.received = received;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double warmup_s = argc > 1 ? std::atof(argv[1]) : 30;
  const double record_s = argc > 2 ? std::atof(argv[2]) : 40;
  const double raised_s = argc > 4 ? std::atof(argv[4]) : 40;  // 0: no raise to 8 Mbit/s
  // Which rows to run: any of "ours", "chromium", "pair" (all three when not given).
  const std::string only = argc > 3 ? argv[3] : "ours,chromium,pair";
  const auto wanted = [&](const char* row) { return only.find(row) != std::string::npos; };
  if (const auto& why = own_network_namespace()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  LinkShaper shaper;
  std::vector<Row> rows;
  try {
    if (wanted("ours")) {
      if (!shaper.set_rate_kbit(kBeforeKbit)) throw std::runtime_error("tc qdisc failed");
      HostRig host;
      host.start(host.answer_with_our_viewer());
      rows.push_back(measure("our host → our viewer", shaper, warmup_s, record_s, raised_s, [&] {
        const auto st = host.our_viewer_stats();
        return our_host_sample(host, st.lost, st.pkts);
      }));
      print_reasons(rows.back().pair, host);
    }
    if (wanted("chromium")) {
      if (!shaper.set_rate_kbit(kBeforeKbit)) throw std::runtime_error("tc qdisc failed");
      HostRig host;
      ChromiumRig chromium(kChromiumViewerPage);
      host.start(chromium.answer(host.offer()));
      rows.push_back(measure("our host → Chromium", shaper, warmup_s, record_s, raised_s,
                             [&] {
                               Sample x = viewer_page_sample(chromium.latest_stats(), host.target_kbps());
                               x.closed = host.session_closed();
                               return x;
                             }));
      print_reasons(rows.back().pair, host);
    }
    if (wanted("pair")) {
      if (!shaper.set_rate_kbit(kBeforeKbit)) throw std::runtime_error("tc qdisc failed");
      ChromiumRig chromium(kChromiumPairPage);
      chromium.wait_ready();
      rows.push_back(measure("Chromium → Chromium", shaper, warmup_s, record_s, raised_s,
                             [&] { return pair_page_sample(chromium.latest_stats()); }));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }

  std::printf("| sender → receiver | target at 4 Mbit/s | final target at 2 Mbit/s | settle time | lost until settled | lost in %.0f s after the drop |\n",
              record_s);
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const Settling& s = r.settled;
    std::string settle = s.seconds ? fmt::format("{:.1f} s", *s.seconds) : "not settled";
    if (r.closed_after_s) settle += fmt::format(" (session ended {:.0f} s after the drop)", *r.closed_after_s);
    std::printf("| %s | %.0f kbit/s | %.0f kbit/s | %s | %llu of %llu | %llu of %llu (%.2f %%) |\n", r.pair.c_str(),
                r.before_kbps, s.final_kbps, settle.c_str(), static_cast<unsigned long long>(s.meanwhile.lost),
                static_cast<unsigned long long>(s.meanwhile.lost + s.meanwhile.received),
                static_cast<unsigned long long>(s.whole.lost),
                static_cast<unsigned long long>(s.whole.lost + s.whole.received), 100 * s.whole.loss_fraction());
  }
  if (raised_s <= 0) return 0;
  std::printf("\n| sender → receiver | time to 75 %% of 8 Mbit/s | final target at 8 Mbit/s (last 5 s) | lost at 8 Mbit/s |\n");
  std::printf("|---|---|---|---|\n");
  for (const Row& r : rows) {
    const std::string reach = r.reach_s ? fmt::format("{:.1f} s", *r.reach_s) : fmt::format("not within {:.0f} s", raised_s);
    std::printf("| %s | %s | %.0f kbit/s | %llu of %llu (%.2f %%) |\n", r.pair.c_str(), reach.c_str(),
                r.raised_final_kbps, static_cast<unsigned long long>(r.raised.lost),
                static_cast<unsigned long long>(r.raised.lost + r.raised.received), 100 * r.raised.loss_fraction());
  }
  return 0;
}
