#include "jpeg_compressor.h"

#include <turbojpeg.h>

#include <rc-codec/packed_i420.h>

namespace kelvora {

JpegCompressor::JpegCompressor() : handle_(tjInitCompress()) {
  if (handle_ == nullptr) {
    throw JpegError(tjGetErrorStr2(nullptr));
  }
}

JpegCompressor::~JpegCompressor() {
  tjFree(buffer_);
  tjDestroy(handle_);
}

std::vector<std::uint8_t> JpegCompressor::compress(const rc_codec::DecodedPicture& picture, int quality) {
  const std::size_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0 || picture.i420.size() < rc_codec::packed_i420_size(w, h)) {
    throw JpegError("picture buffer does not match its size");
  }
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  const int chroma_w = static_cast<int>((w + 1) / 2);
  const std::size_t chroma_size = ((w + 1) / 2) * ((h + 1) / 2);

  // A buffer of the worst-case size for this picture, so that compressing never has to grow it;
  // it is kept for the next picture of the same or a smaller size.
  const unsigned long need = tjBufSize(width, height, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) {
    throw JpegError(tjGetErrorStr2(handle_));
  }
  if (need > capacity_) {
    tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(need));
    capacity_ = buffer_ != nullptr ? need : 0;
    if (buffer_ == nullptr) {
      throw JpegError("out of memory for the JPEG buffer");
    }
  }

  const unsigned char* planes[3] = {picture.i420.data(), picture.i420.data() + w * h,
                                    picture.i420.data() + w * h + chroma_size};
  const int strides[3] = {width, chroma_w, chroma_w};
  unsigned long size = capacity_;
  const int rc = tjCompressFromYUVPlanes(handle_, planes, width, strides, height, TJSAMP_420, &buffer_, &size,
                                         quality, 0);
  if (rc != 0) {
    throw JpegError(tjGetErrorStr2(handle_));
  }
  std::vector<std::uint8_t> out(buffer_, buffer_ + size);
  if (size > capacity_) {
    capacity_ = size;  // TurboJPEG replaced the buffer after all; at least this much is there
  }
  return out;
}

}  // namespace kelvora
