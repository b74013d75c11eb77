/* The encoding half of vpxs: a realtime CBR VP8 encoder over libvpx, fed packed I420. */
#include <stdlib.h>
#include <string.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "rc-codec/vpxs.h"

struct vpxs_encoder {
  vpx_codec_ctx_t codec;
  vpx_image_t image; /* I420 at the encoder's size; every input frame is copied into it */
  int width;
  int height;
  uint8_t *packet;         /* the last packet handed out; grown to the largest seen, never shrunk */
  size_t packet_capacity;  /* bytes allocated at `packet` */
  vpx_codec_enc_cfg_t cfg; /* the configuration in force, kept for later bit-rate and quantiser changes */
  int encoded;             /* a frame has been encoded, so libvpx knows a last quantiser */
};

#define VPXS_MIN_Q 2u
#define VPXS_MAX_Q_FALL 4

static int apply_config_field(vpxs_encoder *enc, unsigned int *field, unsigned int value);

vpxs_encoder *vpxs_enc_new(int width, int height, int bitrate_kbps, int cpu_used, int max_intra_pct, int fps,
                           int screen_content, int max_q) {
  if (width < 1 || height < 1) return NULL;
  vpxs_encoder *enc = calloc(1, sizeof *enc);
  if (!enc) return NULL;
  enc->width = width;
  enc->height = height;

  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &enc->cfg, 0) != VPX_CODEC_OK) {
    free(enc);
    return NULL;
  }
  vpx_codec_enc_cfg_t *cfg = &enc->cfg;
  cfg->g_threads = 1;
  cfg->g_w = (unsigned int)width;
  cfg->g_h = (unsigned int)height;
  cfg->g_timebase.num = 1;
  cfg->g_timebase.den = fps < 1 ? 30 : fps;
  cfg->g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg->g_lag_in_frames = 0;
  cfg->rc_dropframe_thresh = 30;
  cfg->rc_end_usage = VPX_CBR;
  cfg->rc_target_bitrate = bitrate_kbps < 0 ? 0u : (unsigned int)bitrate_kbps;
  cfg->rc_min_quantizer = VPXS_MIN_Q;
  cfg->rc_max_quantizer = (max_q >= 2 && max_q <= 63) ? (unsigned int)max_q : 63u;
  cfg->rc_buf_sz = 600;
  cfg->rc_buf_initial_sz = 300;
  cfg->rc_buf_optimal_sz = 400;

  if (vpx_codec_enc_init(&enc->codec, vpx_codec_vp8_cx(), cfg, 0) != VPX_CODEC_OK) {
    free(enc);
    return NULL;
  }

  /* Controls are best effort: an encoder without one of them still works. */
  vpx_codec_control(&enc->codec, VP8E_SET_CPUUSED, cpu_used);
  vpx_codec_control(&enc->codec, VP8E_SET_STATIC_THRESHOLD, 1u);
  if (screen_content > 0) vpx_codec_control(&enc->codec, VP8E_SET_SCREEN_CONTENT_MODE, (unsigned int)screen_content);
  if (max_intra_pct > 0) vpx_codec_control(&enc->codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, (unsigned int)max_intra_pct);

  if (!vpx_img_alloc(&enc->image, VPX_IMG_FMT_I420, (unsigned int)width, (unsigned int)height, 1)) {
    vpx_codec_destroy(&enc->codec);
    free(enc);
    return NULL;
  }
  return enc;
}

static void copy_plane_in(uint8_t *dst, int dst_stride, const uint8_t *src, size_t row_bytes, size_t rows) {
  for (size_t r = 0; r < rows; ++r) memcpy(dst + r * (size_t)dst_stride, src + r * row_bytes, row_bytes);
}

int vpxs_enc_frame(vpxs_encoder *enc, const uint8_t *i420, int64_t pts, int64_t duration, int force_keyframe,
                   const uint8_t **packet, size_t *len, int *is_keyframe) {
  if (!enc || !i420 || !packet || !len || !is_keyframe || duration < 1) return -1;

  size_t w = (size_t)enc->width, h = (size_t)enc->height;
  size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  vpx_image_t *img = &enc->image;
  copy_plane_in(img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], i420, w, h);
  copy_plane_in(img->planes[VPX_PLANE_U], img->stride[VPX_PLANE_U], i420 + w * h, cw, ch);
  copy_plane_in(img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V], i420 + w * h + cw * ch, cw, ch);

  /* The quantiser falls by at most VPXS_MAX_Q_FALL steps from one frame to the next, and a forced
   * keyframe is coded no finer than the frame before it. libvpx picks a frame's quantiser from what
   * its earlier frames of the kind cost: keyframes made at the coarse quantiser of a low bit rate
   * come out far below their target and teach it that keyframes are cheap, so after the rate has
   * climbed it codes the next keyframe many steps finer than the frames around it (on noisy
   * content ten times the frame budget and more), and the frame after a cheap keyframe or a rate
   * change drops ten steps at once. Such a frame is a burst that overflows the queue of a link
   * near the rate; one at the last frame's quantiser, or a few steps finer, is not. */
  int floored = 0;
  if (enc->encoded) {
    int last_q = -1;
    if (vpx_codec_control(&enc->codec, VP8E_GET_LAST_QUANTIZER_64, &last_q) == VPX_CODEC_OK) {
      int floor_q = force_keyframe ? last_q : last_q - VPXS_MAX_Q_FALL;
      if (floor_q > (int)enc->cfg.rc_max_quantizer) floor_q = (int)enc->cfg.rc_max_quantizer;
      if (floor_q > (int)VPXS_MIN_Q)
        floored = apply_config_field(enc, &enc->cfg.rc_min_quantizer, (unsigned int)floor_q) == 0;
    }
  }

  vpx_enc_frame_flags_t flags = force_keyframe ? VPX_EFLAG_FORCE_KF : 0;
  const vpx_codec_err_t encoded = vpx_codec_encode(&enc->codec, img, pts, (unsigned long)duration, flags, VPX_DL_REALTIME);
  if (floored) (void)apply_config_field(enc, &enc->cfg.rc_min_quantizer, VPXS_MIN_Q);
  if (encoded != VPX_CODEC_OK) return -1;
  enc->encoded = 1;

  const vpx_codec_cx_pkt_t *frame = NULL;
  vpx_codec_iter_t iter = NULL;
  const vpx_codec_cx_pkt_t *pkt;
  while ((pkt = vpx_codec_get_cx_data(&enc->codec, &iter)) != NULL) {
    if (pkt->kind == VPX_CODEC_CX_FRAME_PKT && !frame) frame = pkt;
  }
  if (!frame) {
    *len = 0;
    *is_keyframe = 0;
    return 1;
  }

  size_t size = frame->data.frame.sz;
  if (size > enc->packet_capacity) {
    free(enc->packet);
    enc->packet = malloc(size);
    if (!enc->packet) {
      /* No buffer now: the next call allocates afresh instead of freeing a stale pointer. */
      enc->packet_capacity = 0;
      return -3;
    }
    enc->packet_capacity = size;
  }
  memcpy(enc->packet, frame->data.frame.buf, size);
  *packet = enc->packet;
  *len = size;
  *is_keyframe = (frame->data.frame.flags & VPX_FRAME_IS_KEY) ? 1 : 0;
  return 0;
}

/* Hands the kept configuration with one field changed to libvpx. On rejection the field gets its
 * old value back, so the configuration always says what libvpx really runs with and asking
 * again for the refused value tries again. */
static int apply_config_field(vpxs_encoder *enc, unsigned int *field, unsigned int value) {
  if (*field == value) return 0;
  unsigned int previous = *field;
  *field = value;
  if (vpx_codec_enc_config_set(&enc->codec, &enc->cfg) != VPX_CODEC_OK) {
    *field = previous;
    return -2;
  }
  return 0;
}

int vpxs_enc_set_bitrate(vpxs_encoder *enc, int kbps) {
  if (!enc || kbps < 1) return -1;
  return apply_config_field(enc, &enc->cfg.rc_target_bitrate, (unsigned int)kbps);
}

int vpxs_enc_set_max_q(vpxs_encoder *enc, int q) {
  if (!enc || q < 2 || q > 63) return -1;
  return apply_config_field(enc, &enc->cfg.rc_max_quantizer, (unsigned int)q);
}

int vpxs_enc_last_q(vpxs_encoder *enc) {
  if (!enc) return -1;
  int q = -1;
  if (vpx_codec_control(&enc->codec, VP8E_GET_LAST_QUANTIZER_64, &q) != VPX_CODEC_OK) return -1;
  return q;
}

void vpxs_enc_free(vpxs_encoder *enc) {
  if (!enc) return;
  vpx_img_free(&enc->image);
  vpx_codec_destroy(&enc->codec);
  free(enc->packet);
  free(enc);
}
