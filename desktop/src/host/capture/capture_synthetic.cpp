// The synthetic capture source: a test pattern drawn once per run, scrolled by one row per
// frame with a bright band moving over it, so the encoder sees steady, predictable change.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <desktop/host/capture/capture.h>

namespace kelvora {
namespace {

constexpr std::size_t kExtraRows = 256;  // the canvas is taller than the picture by one scroll cycle

// xorshift64* with a fixed seed: every run draws the same pictures.
class PatternRandom {
 public:
  // Advances the state by three shift-xor steps and returns the upper 32 bits of the multiplied
  // value; the state itself stays unmultiplied.
  std::uint32_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return static_cast<std::uint32_t>((x_ * 0x2545F4914F6CDD1DULL) >> 32);
  }

 private:
  // Must not be zero: the shifts and xors map zero to itself, and each draw would then be 0.
  std::uint64_t x_ = 0x5EED1234;
};

// Takes one draw per byte, so the fourth byte of a pixel is noise too, unlike in the other
// patterns.
void draw_noise(std::vector<std::uint8_t>& canvas, PatternRandom& rng) {
  for (auto& byte : canvas) byte = static_cast<std::uint8_t>(rng.next());
}

// Bands of 18 rows: text rows are light gray speckled with dark "glyph" pixels, blank rows plain.
void draw_text(std::vector<std::uint8_t>& canvas, std::size_t width, std::size_t rows, PatternRandom& rng) {
  for (std::size_t y = 0; y < rows; ++y) {
    // Rows 0 to 17 are text, 18 to 35 blank, 36 to 53 text again.
    const bool text_row = (y / 18) % 2 == 0;
    std::uint8_t* row = canvas.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t gray = 235;
      if (text_row) {
        const std::uint32_t r = rng.next();
        // About one pixel in five turns dark, with a gray of 0 to 59. The second draw is made just
        // for those pixels.
        if (r % 5 == 0) gray = static_cast<std::uint8_t>(rng.next() % 60);
      }
      // The fourth byte is not written and keeps the 255 the canvas was filled with.
      row[x * 4 + 0] = gray;
      row[x * 4 + 1] = gray;
      row[x * 4 + 2] = gray;
    }
  }
}

// A smooth colour gradient with a little noise, computed in single precision.
void draw_gradient(std::vector<std::uint8_t>& canvas, std::size_t width, std::size_t rows, PatternRandom& rng) {
  for (std::size_t y = 0; y < rows; ++y) {
    const float cy = 50.0f * std::cos(0.011f * static_cast<float>(y));
    std::uint8_t* row = canvas.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t r1 = rng.next();
      // The terms add up to between -30 and 250, so the clamp matters at the dark end before the
      // conversion to a byte.
      float v = 70.0f * std::sin(0.013f * static_cast<float>(x)) + 110.0f + cy +
                (static_cast<float>(static_cast<std::int32_t>(r1 % 41)) - 20.0f);
      v = std::clamp(v, 0.0f, 255.0f);
      const int g = static_cast<int>(v);
      // The noise of 0 to 24 lowers the first byte by up to 24 and raises the third by up to 12,
      // which gives the gray value its tint.
      const int n = static_cast<int>(rng.next() % 25);
      row[x * 4 + 0] = static_cast<std::uint8_t>(std::max(0, g - n));
      row[x * 4 + 1] = static_cast<std::uint8_t>(g);
      row[x * 4 + 2] = static_cast<std::uint8_t>(std::min(255, g + n / 2));
    }
  }
}

bool run_goes_on(const CaptureStop& stop, const std::shared_ptr<std::atomic<std::uint64_t>>& session_gen,
                 std::uint64_t gen, const std::shared_ptr<std::atomic<std::uint32_t>>& capture_res,
                 std::uint32_t height) {
  // The last test ends the run when the resolution setting changes to another effective height;
  // this run's canvas has a fixed size.
  return !stop->load() && session_gen->load() == gen && effective_capture_height(capture_res->load()) == height;
}

}  // namespace

// The pictures are 16:10, so a height of 720 gives 800 rows. Values other than 720 and 1440 get
// 1920x1200.
PictureSize synthetic_picture_size(std::uint32_t height) {
  if (height == 720) return {1280, 800};
  if (height == 1440) return {2560, 1600};
  return {1920, 1200};
}

// A mode that isn't noise, text or still gets the gradient. Still shares the text picture and
// differs just in its timing.
std::vector<std::uint8_t> draw_synthetic_canvas(const std::string& mode, PictureSize size) {
  const std::size_t rows = size.height + kExtraRows;
  std::vector<std::uint8_t> canvas(size.width * rows * 4, 255);
  PatternRandom rng;
  if (mode == "noise") {
    draw_noise(canvas, rng);
  } else if (mode == "text" || mode == "still") {
    draw_text(canvas, size.width, rows, rng);
  } else {
    draw_gradient(canvas, size.width, rows, rng);
  }
  return canvas;
}

// Copies a window out of the canvas. Frame 300 starts at row 300 % 256 = 44; the highest start is
// 255, so the window stays within the 256 extra rows.
std::vector<std::uint8_t> synthetic_frame(const std::vector<std::uint8_t>& canvas, PictureSize size, std::uint64_t k) {
  const std::size_t row_bytes = size.width * 4;
  const std::size_t first_row = static_cast<std::size_t>(k % kExtraRows);
  std::vector<std::uint8_t> out(canvas.begin() + static_cast<std::ptrdiff_t>(first_row * row_bytes),
                                canvas.begin() + static_cast<std::ptrdiff_t>((first_row + size.height) * row_bytes));
  // The minimum keeps the subtraction below from wrapping for a picture of fewer than 40 rows.
  const std::size_t band = std::min<std::size_t>(size.height, 40);
  // The band moves down 7 rows per frame and starts again near the top. With 800 rows the modulus
  // is 761: frame 108 puts it at 756, frame 109 at 2.
  const std::size_t band_row = static_cast<std::size_t>((7 * k) % (size.height - band + 1));
  std::uint8_t* p = out.data() + band_row * row_bytes;
  for (std::size_t i = 0; i < band * row_bytes; ++i) p[i] = static_cast<std::uint8_t>(p[i] + 60);
  return out;
}

// Blocks the calling thread until run_goes_on turns false, and fills the slot the same way as a
// screen run.
void synthetic_capture(const std::string& mode, std::uint32_t fps, std::uint32_t height,
                       const std::shared_ptr<CaptureSlot>& slot, const CaptureStop& stop,
                       const std::shared_ptr<std::atomic<std::uint64_t>>& session_gen, std::uint64_t gen,
                       const std::shared_ptr<std::atomic<std::uint32_t>>& capture_res, const LogFn& log) {
  using Clock = std::chrono::steady_clock;
  const PictureSize size = synthetic_picture_size(height);
  std::vector<std::uint8_t> canvas = draw_synthetic_canvas(mode, size);
  log(fmt::format("[capture] synthetic capture ({}) {}x{} @{}fps", mode, size.width, size.height, fps));

  // The maximum avoids a division by zero; 60 fps gives a pause of 16666 microseconds.
  const std::chrono::microseconds period(1'000'000 / std::max<std::uint32_t>(fps, 1));
  const bool still = mode == "still";
  const Clock::time_point start = Clock::now();
  std::uint64_t k = 0;
  while (run_goes_on(stop, session_gen, gen, capture_res, height)) {
    if (still) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      // In each 8 seconds, frames flow for the first 3 and stop for 5: 10500 ms gives 2500 and
      // draws, 12000 ms gives 4000 and waits. k stands still meanwhile, so the scroll resumes
      // where it paused.
      if (ms % 8000 >= 3000) {
        std::this_thread::sleep_for(period);
        continue;
      }
    }
    CapturedFrame frame{size.width, size.height, synthetic_frame(canvas, size, k)};
    slot->pulled.fetch_add(1);
    slot->frame.store(std::move(frame));
    std::this_thread::sleep_for(period);
    ++k;
  }
}

}  // namespace kelvora
