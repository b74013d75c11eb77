#pragma once
// Real VP8 frames for tests, from libvpx: a moving gradient with a patch of noise every few frames, so
// that some frames are large and span many packets. The first frame is a key frame.
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace rtc::testing {

inline std::vector<std::vector<uint8_t>> encode_vp8_frames(int count, int w = 640, int h = 360, unsigned bitrate_kbps = 3000) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) throw std::runtime_error("vpx config");
  cfg.g_w = unsigned(w);
  cfg.g_h = unsigned(h);
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = bitrate_kbps;
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  vpx_codec_ctx_t enc;
  if (vpx_codec_enc_init(&enc, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) throw std::runtime_error("vpx init");
  vpx_codec_control(&enc, VP8E_SET_CPUUSED, 8);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, unsigned(w), unsigned(h), 1);
  std::mt19937 noise(7);
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < count; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        img.planes[0][y * img.stride[0] + x] =
            (x < w / 4 && y < h / 3 && f % 10 < 3) ? uint8_t(noise()) : uint8_t(x + y + 4 * f);
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        img.planes[1][y * img.stride[1] + x] = 128;
        img.planes[2][y * img.stride[2] + x] = uint8_t(2 * f);
      }
    if (vpx_codec_encode(&enc, &img, f, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) throw std::runtime_error("vpx encode");
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc, &it))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
        const auto* d = static_cast<const uint8_t*>(pkt->data.frame.buf);
        frames.emplace_back(d, d + pkt->data.frame.sz);
      }
  }
  vpx_img_free(&img);
  vpx_codec_destroy(&enc);
  return frames;
}

// Decodes the frames in order; returns how many libvpx accepted.
inline size_t decode_vp8_frames(const std::vector<std::vector<uint8_t>>& frames) {
  vpx_codec_ctx_t dec;
  if (vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) throw std::runtime_error("vpx dec init");
  size_t decoded = 0;
  for (const auto& f : frames)
    if (vpx_codec_decode(&dec, f.data(), unsigned(f.size()), nullptr, 0) == VPX_CODEC_OK) ++decoded;
  vpx_codec_destroy(&dec);
  return decoded;
}

}  // namespace rtc::testing
