#pragma once
// Something to share: a window of the test's own across the top of the screen, painted in
// bands, with a square that moves along it every 100 ms on a thread of its own, so the screen
// keeps changing (and the host keeps capturing new frames) while a test runs.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/test_window.h"

namespace kelvora::testing {

class ScreenPainter {
 public:
  ScreenPainter(unsigned width, unsigned height) : window_(0, 0, width, height), width_(width), height_(height) {
    paint_bands();
    thread_ = std::thread([this] { run(); });
  }
  ~ScreenPainter() {
    stop_ = true;
    thread_.join();
  }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

 private:
  static constexpr unsigned long kBands[] = {0xC03030, 0x30A040, 0x3050C0, 0xE0C020};
  static constexpr unsigned kSquare = 64;

  void paint_bands() {
    const unsigned band = width_ / 4;
    for (unsigned i = 0; i < 4; ++i) window_.fill(static_cast<int>(i * band), 0, band, height_, kBands[i]);
  }

  void run() {
    // At most ten minutes of painting, whatever happens to the test.
    for (unsigned step = 0; !stop_ && step < 6000; ++step) {
      const unsigned span = width_ - kSquare;
      const int x = static_cast<int>((step * 37) % span);
      const int previous = static_cast<int>(((step + 6000 - 1) * 37) % span);
      const int y = static_cast<int>(height_ / 2 - kSquare / 2);
      if (step > 0) {
        window_.fill(previous, y, kSquare, kSquare, kBands[static_cast<unsigned>(previous) / (width_ / 4) % 4]);
      }
      window_.fill(x, y, kSquare, kSquare, step % 2 ? 0xFFFFFF : 0x101010);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  TestWindow window_;
  unsigned width_;
  unsigned height_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvora::testing
