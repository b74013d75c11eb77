#pragma once

// A console reporter that also prints, at the end, the ratio of each "ours" benchmark's time to
// its "ref" counterpart (same name with "ours/" replaced by "ref/"). Every benchmark reports in
// milliseconds.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace rc_codec_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, keep the median; without, the single run.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.repetitions <= 1) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-60s %12s %12s %8s\n", "ours vs reference", "ours", "reference", "ratio");
    for (const auto& [name, ours] : times_) {
      const auto at = name.find("ours/");
      if (at == std::string::npos) continue;
      std::string ref = name;
      ref.replace(at, 5, "ref/");
      const auto it = times_.find(ref);
      if (it == times_.end()) continue;
      std::printf("%-60s %9.3f ms %9.3f ms %7.3fx\n", name.c_str(), ours, it->second, ours / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;  // real time per iteration, ms
};

}  // namespace rc_codec_bench
