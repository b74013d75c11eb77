#pragma once

// The per-pixel integer formulas of the conversions. The vectorised kernels must match these to
// the bit; short rows and row tails use them directly.

#include <cstddef>
#include <cstdint>

namespace rc_codec::detail {

// The weights add up to 32769, so the result never exceeds 255 (white gives 255).
inline std::uint8_t luma_of(unsigned b, unsigned g, unsigned r) {
  return static_cast<std::uint8_t>((9798u * r + 19235u * g + 3736u * b + 16384u) >> 15);
}

inline std::uint8_t clamp_u8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// U and V of averaged channels; the shift floors (rounds towards minus infinity).
inline std::uint8_t chroma_u_of(int b, int g, int r) {
  return clamp_u8(((16384 * b - 5539 * r - 10846 * g + 16384) >> 15) + 128);
}
inline std::uint8_t chroma_v_of(int b, int g, int r) {
  return clamp_u8(((16384 * r - 13731 * g - 2654 * b + 16384) >> 15) + 128);
}

// Mean of n channel values with halves rounded up; (sum + 2) >> 2 for n = 4.
inline int mean_rounded(int sum, int n) { return (2 * sum + n) / (2 * n); }

// The rounded quarter-weight mixes of the downscalers.
inline std::uint8_t mix_3_1(unsigned a, unsigned b) { return static_cast<std::uint8_t>((3 * a + b + 2) >> 2); }
inline std::uint8_t mix_2_2(unsigned a, unsigned b) { return static_cast<std::uint8_t>((2 * a + 2 * b + 2) >> 2); }
inline std::uint8_t mix_4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return static_cast<std::uint8_t>((a + b + c + d + 2) >> 2);
}

}  // namespace rc_codec::detail
