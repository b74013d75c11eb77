// One capture run driven by a test: its slot, stop flag, shared counters and log lines; and the
// pixels of a captured BGRA picture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <desktop/host/capture/capture.h>

#include "wait_until.h"

namespace kelvora::testing {

using namespace std::chrono_literals;

// Collects the log lines of a run.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct CaptureRun {
  std::shared_ptr<CaptureSlot> slot = std::make_shared<CaptureSlot>();
  CaptureStop stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> gen = std::make_shared<std::atomic<std::uint64_t>>(7);
  std::shared_ptr<std::atomic<std::uint32_t>> res = std::make_shared<std::atomic<std::uint32_t>>(0);
  LogLines log;
  std::future<void> done;

  // Both starts make `height` the requested one (0, which counts as 1080, for 1080).
  void start_synthetic(const std::string& mode, std::uint32_t fps, std::uint32_t height) {
    res->store(height == 1080 ? 0 : height);
    done = std::async(std::launch::async, [this, mode, fps, height] {
      synthetic_capture(mode, fps, height, slot, stop, gen, 7, res, log.fn());
    });
  }
  void start_thread(std::uint32_t fps, std::uint32_t height) {
    res->store(height == 1080 ? 0 : height);
    done = std::async(std::launch::async, [this, fps, height] {
      capture_thread(slot, stop, gen, 7, res, fps, height, {}, log.fn());
    });
  }
  bool wait_pulled(std::uint64_t count, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (slot->pulled.load() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Takes the slot's newest frame, waiting at most `limit` for one. The thread counts a frame just
  // before it stores it, so a count seen by `wait_pulled` may still be ahead of the slot.
  std::optional<CapturedFrame> take_frame(std::chrono::milliseconds limit = 2s) {
    std::optional<CapturedFrame> frame;
    wait_until([&] { return (frame = slot->frame.take()).has_value(); }, limit);
    return frame;
  }
  ~CaptureRun() {
    stop->store(true);
    if (done.valid()) done.wait();
  }
};

// One pixel of a BGRA picture.
struct Bgra {
  int b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Bgra& p) {
  return os << "(" << p.b << "," << p.g << "," << p.r << "," << p.a << ")";
}

// The pixel at (x, y) of a tightly packed BGRA picture `width` pixels wide.
inline Bgra pixel_at(const std::vector<std::uint8_t>& bgra, std::size_t width, std::size_t x, std::size_t y) {
  const std::uint8_t* p = bgra.data() + (y * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace kelvora::testing
