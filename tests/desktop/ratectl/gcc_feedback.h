// Fixtures of the delay-based controller's tests: synthetic transport-wide feedback, the step's
// input and a state past its first steps.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/ratectl/gcc.h"

namespace kelvora::ratectl {

// Synthetic transport-wide feedback: packets sent every `spacing_us`, each arriving with a
// one-way delay that grows by `delay_step_us` per packet.
class Feedback {
 public:
  Feedback(std::int64_t spacing_us, std::int64_t delay_step_us) : spacing_us_(spacing_us), step_us_(delay_step_us) {}

  std::vector<TwccResult> packets(int count, std::uint32_t size = 1200) {
    std::vector<TwccResult> out;
    for (int i = 0; i < count; ++i) {
      out.push_back({seq_, send_us_, static_cast<std::int64_t>(send_us_) + delay_us_, size, true});
      ++seq_;
      send_us_ += spacing_us_;
      delay_us_ += step_us_;
    }
    return out;
  }

 private:
  std::int64_t spacing_us_;
  std::int64_t step_us_;
  std::uint64_t seq_ = 1;
  std::uint64_t send_us_ = 1'000'000;
  std::int64_t delay_us_ = 200'000;
};

inline GccStepInput input(std::uint64_t now_ms, std::int32_t cap = 12000) {
  GccStepInput in;
  in.loop.now_ms = now_ms;
  in.loop.fps = 30;
  in.cap_kbps = cap;
  return in;
}

// A state that is past its first steps: no trend yet, rate window just restarted.
inline GccState settled(std::uint64_t now_ms) {
  GccState s;
  s.last_update_ms = now_ms - 100;
  s.rate_started = true;
  s.rate_start_ms = now_ms;
  s.loss_started = true;
  s.loss_start_ms = now_ms;
  return s;
}

}  // namespace kelvora::ratectl
