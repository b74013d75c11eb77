// What a run on the shaped link records: the sender's target and the receiver's packet counts,
// sampled over time, and the settling of the target after the capacity changed.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::shaped {

using Clock = std::chrono::steady_clock;

// The delay-based target a "[gcc]" line of the host reports: "[gcc] hold N kbps ..." or
// "[gcc] <reason> -> N kbps ...".
inline std::optional<int> gcc_target_of(std::string_view line) {
  constexpr std::string_view prefix = "[gcc] ";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  if (line.starts_with("hold ")) {
    line.remove_prefix(5);
  } else {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string_view::npos) return std::nullopt;
    line.remove_prefix(arrow + 4);
  }
  int kbps = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kbps);
  if (ec != std::errc() || !std::string_view(end, line.data() + line.size()).starts_with(" kbps")) return std::nullopt;
  return kbps;
}

// The host's log lines with the time they came, and the target of the latest "[gcc]" line.
class HostLog {
 public:
  explicit HostLog(int initial_target_kbps) : target_(initial_target_kbps) {}
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    if (auto kbps = gcc_target_of(line)) target_ = *kbps;
  }
  int target_kbps() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int target_;
};

// What our host's encoder has produced so far: encodes of captured frames, the packets among
// them (libvpx hands back none for a frame its rate control drops), their bytes, and the work
// time of those frames (from taking the frame to the encoder's return).
struct EncoderOutput {
  std::uint64_t frames = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  double work_ms = 0;
};

struct Sample {
  double t = 0;            // seconds since the run began
  double target_kbps = 0;  // the sender's target
  std::uint64_t lost = 0;  // the receiver's lost-packet counter
  std::uint64_t received = 0;
  bool closed = false;    // the session had ended
  EncoderOutput encoded;  // our host's encoder (nothing for a Chromium sender)
};

// The samples in [from, to) seconds.
inline std::vector<Sample> between(const std::vector<Sample>& s, double from, double to) {
  std::vector<Sample> out;
  for (const auto& x : s)
    if (x.t >= from && x.t < to) out.push_back(x);
  return out;
}

inline double mean_target(const std::vector<Sample>& s) {
  double sum = 0;
  for (const auto& x : s) sum += x.target_kbps;
  return s.empty() ? 0 : sum / static_cast<double>(s.size());
}

inline double max_target(const std::vector<Sample>& s) {
  double m = 0;
  for (const auto& x : s) m = std::max(m, x.target_kbps);
  return m;
}

// The encoder's output from the first to the last sample, a second.
struct EncoderRate {
  double kbps = 0;
  double frames = 0;   // encodes of captured frames
  double packets = 0;  // of them, those that gave a packet
  double work_ms = 0;  // work time a frame
};
inline EncoderRate encoder_rate(const std::vector<Sample>& s) {
  if (s.size() < 2 || s.back().t <= s.front().t) return {};
  const EncoderOutput& a = s.front().encoded;
  const EncoderOutput& b = s.back().encoded;
  const double secs = s.back().t - s.front().t;
  const double frames = static_cast<double>(b.frames - a.frames);
  return {8.0 * static_cast<double>(b.bytes - a.bytes) / secs / 1000.0, frames / secs,
          static_cast<double>(b.packets - a.packets) / secs, frames > 0 ? (b.work_ms - a.work_ms) / frames : 0.0};
}

// Lost and received packets from the first to the last sample (a counter that went down, as a
// receiver's loss count does when retransmissions fill gaps, counts as no loss).
struct Delivery {
  std::uint64_t lost = 0;
  std::uint64_t received = 0;
  double loss_fraction() const {
    const double all = static_cast<double>(lost + received);
    return all > 0 ? static_cast<double>(lost) / all : 0.0;
  }
};
inline Delivery delivery(const std::vector<Sample>& s) {
  if (s.size() < 2) return {};
  const Sample& a = s.front();
  const Sample& b = s.back();
  return {b.lost > a.lost ? b.lost - a.lost : 0, b.received > a.received ? b.received - a.received : 0};
}

// Settling after a change of capacity at `change_t`: the final value is the mean target over
// the last `tail_s` seconds of the record; the target has settled at the first sample from which
// every later sample stays within ±`band` of the final value, provided that lasts at least
// `hold_s` seconds before the record ends.
struct Settling {
  std::optional<double> seconds;  // from the change to the settling sample
  double final_kbps = 0;
  Delivery meanwhile;  // from the change to the settling sample (to the end when never settled)
  Delivery whole;      // from the change to the end of the record
};

inline Settling settling(const std::vector<Sample>& s, double change_t, double tail_s = 5, double band = 0.15,
                         double hold_s = 3) {
  Settling out;
  const std::vector<Sample> after = between(s, change_t, 1e18);
  if (after.empty()) return out;
  const double end_t = after.back().t;
  out.final_kbps = mean_target(between(after, end_t - tail_s, 1e18));
  out.whole = delivery(after);
  std::size_t first = after.size();
  for (std::size_t i = after.size(); i-- > 0;) {
    if (std::fabs(after[i].target_kbps - out.final_kbps) > band * out.final_kbps) break;
    first = i;
  }
  if (first < after.size() && end_t - after[first].t >= hold_s) {
    out.seconds = after[first].t - change_t;
    out.meanwhile = delivery(std::vector<Sample>(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(first) + 1));
  } else {
    out.meanwhile = out.whole;
  }
  return out;
}

}  // namespace kelvora::shaped
