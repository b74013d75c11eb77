// The decode thread's JPEG compressor: one TurboJPEG handle and one output buffer, created once
// and reused for every picture.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <rc-codec/vp8_decoder.h>

namespace kelvora {

// A TurboJPEG failure; what() is TurboJPEG's own error text.
class JpegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JpegCompressor {
 public:
  // Throws JpegError when TurboJPEG cannot make a compressor.
  JpegCompressor();
  ~JpegCompressor();
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  // Compresses a packed I420 picture as 4:2:0 JPEG at quality (1..100) and copies the result
  // out of the compressor's buffer. Throws JpegError.
  std::vector<std::uint8_t> compress(const rc_codec::DecodedPicture& picture, int quality);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace kelvora
