#pragma once

// Paired timing: every iteration runs our code and the reference on the same input, one after
// the other (the order alternating), and times each in CPU time of the calling thread. The ratio
// of the two totals is then immune to the drift of a shared, noisy machine that separate
// benchmarks run minutes apart suffer from, and to the time the thread spends preempted.
// The benchmark's own time column shows our time (manual timing); the counters give both in ms
// per iteration and the ratio ours / reference.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rc_codec_bench {

template <typename Ours, typename Ref>
void run_paired(benchmark::State& st, Ours&& ours, Ref&& ref) {
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  auto timed = [&](auto& f, std::int64_t i) {
    const double t0 = now();
    f(i);
    return now() - t0;
  };
  double t_ours = 0, t_ref = 0;
  std::int64_t n = 0;
  for (auto _ : st) {
    double a, b;
    if (n % 2 == 0) {
      a = timed(ours, n);
      b = timed(ref, n);
    } else {
      b = timed(ref, n);
      a = timed(ours, n);
    }
    t_ours += a;
    t_ref += b;
    st.SetIterationTime(a);
    ++n;
  }
  st.counters["ours_ms"] = 1e3 * t_ours / static_cast<double>(n);
  st.counters["ref_ms"] = 1e3 * t_ref / static_cast<double>(n);
  st.counters["ratio"] = t_ours / t_ref;
}

// A console reporter that ends with a table of the paired results (medians when repeated).
class PairedReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || !run.counters.count("ratio")) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      rows_.push_back({run.run_name.function_name, run.counters.at("ours_ms").value, run.counters.at("ref_ms").value,
                       run.counters.at("ratio").value});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-50s %10s %10s %8s\n", "paired (ms per iteration)", "ours", "reference", "ratio");
    for (const Row& r : rows_) std::printf("%-50s %10.3f %10.3f %7.3fx\n", r.name.c_str(), r.ours, r.ref, r.ratio);
  }

 private:
  struct Row {
    std::string name;
    double ours, ref, ratio;
  };
  std::vector<Row> rows_;
};

}  // namespace rc_codec_bench
