// Compares variants of the host's send path (pacing factor, the pacer's interval and allowance,
// the resends' numbering) and of the viewer's feedback and NACK rounds on the links the shaped-link benchmark and the link cases run, over
// several seeds; prints one table per case, a row per variant, each figure as the mean over the
// seeds with the lowest and highest in brackets.
//
//   desktop_linksim_variants [seeds, 10] [variant ...: each as Variant reads it; a default list
//                            when absent]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "linksim/link_sim.h"
#include "linksim/variant.h"

using namespace kelvora::linksim;
using namespace std::chrono_literals;

namespace {

const char* const kDefaultVariants[] = {
    "baseline", "factor=1.5", "factor=2.0", "factor=2.5", "burst=5", "burst=10", "burst=40", "afresh",
    "nonack",   "intra=100",  "nonack,intra=100",
};

// One figure over the seeds: mean [lowest, highest]; a missing value (not settled, not reached)
// counts as `missing` in the mean and is counted apart.
struct Figure {
  std::vector<double> values;
  int missing = 0;
  void add(double x) { values.push_back(x); }
  void add(std::optional<double> x, double otherwise) {
    if (!x) ++missing;
    values.push_back(x.value_or(otherwise));
  }
  std::string text(int decimals = 0) const {
    if (values.empty()) return "-";
    double sum = 0;
    for (double x : values) sum += x;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.*f [%.*f-%.*f]", decimals, sum / double(values.size()), decimals, *lo, decimals, *hi);
    std::string out = buf;
    if (missing > 0) out += " (" + std::to_string(missing) + " none)";
    return out;
  }
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

std::optional<double> seconds(std::optional<Ms> t) {
  if (!t) return std::nullopt;
  return static_cast<double>(t->count()) / 1000.0;
}

LinkSimConfig link(double kbps, Ms duration, std::vector<RateChange> changes, const Variant& v, std::uint64_t seed) {
  LinkSimConfig c;
  c.link.kbps = kbps;
  c.link.changes = std::move(changes);
  c.duration = duration;
  c.seed = seed;
  // Sampled as the benchmark samples, for its settling rule.
  c.sample_every = 250ms;
  v.apply(c);
  return c;
}

// The figures every case gives: losses and cuts over [from, to], delivery times from `delivered`.
struct Losses {
  Figure viewer, link, loss_cuts, overuse_cuts, median, p95;
  void add(const LinkSimResult& r, Ms from, Ms to, Ms delivered) {
    viewer.add(r.viewer_loss_pct(from, to));
    link.add(r.link_loss_pct(from, to));
    loss_cuts.add(double(r.changes("loss", from, to)));
    overuse_cuts.add(double(r.changes("overuse", from, to)));
    const std::vector<double> d = r.delivery_ms(delivered, to);
    median.add(percentile(d, 0.5));
    p95.add(percentile(d, 0.95));
  }
  std::string text() const {
    return viewer.text(2) + " | " + link.text(2) + " | " + loss_cuts.text(1) + " | " + overuse_cuts.text(1) + " | " +
           median.text(1) + " | " + p95.text(1);
  }
};

// The benchmark's run: 30 s at 4 Mbit/s, 40 s at 2, 40 s at 8 (or only the first two).
void drop_case(const char* title, const std::vector<Variant>& vs, int seeds, Ms delay, bool raise) {
  std::printf("\n%s\n", title);
  std::printf("| variant | final kbit/s | settled after s | meets | viewer lost %% | link lost %% | loss cuts | overuse cuts | "
              "delivery median ms | p95 ms |%s\n",
              raise ? " to 6000 s | final at 8 Mbit/s | cuts at 8 Mbit/s |" : "");
  for (const Variant& v : vs) {
    Figure final_kbps, settled, to6000, raised_final, raised_cuts;
    Losses losses;
    int meets = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
      LinkSimConfig c = link(4000, raise ? 110s : 70s, {{30s, 2000}}, v, std::uint64_t(seed));
      if (raise) c.link.changes.push_back({70s, 8000});
      c.link.delay = delay;
      const LinkSimResult r = run_link_sim(c);
      const Settling s = r.settling(30s, 70s);
      final_kbps.add(s.final_kbps);
      settled.add(seconds(s.after), 40);
      losses.add(r, 30s, 70s, 40s);
      if (raise) {
        const std::optional<Ms> at = r.reaches(6000, 70s);
        to6000.add(at ? std::optional<double>(double((*at - 70s).count()) / 1000.0) : std::nullopt, 40);
        raised_final.add(r.settling(70s, 110s).final_kbps);
        raised_cuts.add(double(r.changes("loss", 70s, 110s) + r.changes("overuse", 70s, 110s)));
      }
      meets += s.final_kbps >= 1500 && s.after && *s.after <= 10s && r.viewer_loss_pct(30s, 70s) <= 2.0;
    }
    std::printf("| %s | %s | %s | %d/%d | %s |", v.name.c_str(), final_kbps.text().c_str(), settled.text(1).c_str(), meets,
                seeds, losses.text().c_str());
    if (raise)
      std::printf(" %s | %s | %s |", to6000.text(1).c_str(), raised_final.text().c_str(), raised_cuts.text(1).c_str());
    std::printf("\n");
  }
}

void steady_case(const char* title, double kbps, const std::vector<Variant>& vs, int seeds) {
  std::printf("\n%s\n", title);
  std::printf("| variant | mean target kbit/s | viewer lost %% | link lost %% | loss cuts | overuse cuts | delivery median ms | "
              "p95 ms |\n");
  for (const Variant& v : vs) {
    Figure target;
    Losses losses;
    for (int seed = 1; seed <= seeds; ++seed) {
      const LinkSimResult r = run_link_sim(link(kbps, 30s, {}, v, std::uint64_t(seed)));
      // From 15 s: on the unconstrained link the target is at the cap from 11.4 s.
      target.add(r.mean_target(15s, 30s));
      losses.add(r, 15s, 30s, 15s);
    }
    std::printf("| %s | %s | %s |\n", v.name.c_str(), target.text().c_str(), losses.text().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<Variant> vs;
  if (argc > 2) {
    for (int i = 2; i < argc; ++i) vs.emplace_back(argv[i]);
    for (const Variant& v : vs)
      for (const std::string& item : v.unknown) std::fprintf(stderr, "unknown setting %s in %s\n", item.c_str(), v.name.c_str());
  } else {
    for (const char* spec : kDefaultVariants) vs.emplace_back(spec);
  }
  drop_case("4 -> 2 Mbit/s at 30 s (50 ms queue), 8 Mbit/s at 70 s; figures over 30-70 s, delivery over 40-70 s", vs,
            seeds, 0ms, true);
  drop_case("the same with 50 ms each way (100 ms round trip), to 70 s", vs, seeds, 50ms, false);
  steady_case("1 Mbit/s for 30 s, figures over 15-30 s", 1000, vs, seeds);
  steady_case("20 Mbit/s (unconstrained) for 30 s, figures over 15-30 s", 20000, vs, seeds);
  steady_case("200 Mbit/s (as loopback) for 30 s, figures over 15-30 s", 200000, vs, seeds);
  return 0;
}
