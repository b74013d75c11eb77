/* The decoding half of vpxs: libvpx's VP8 decoder behind packed I420 output. */
#include <stdlib.h>
#include <string.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "rc-codec/vpxs.h"

/* Holds the libvpx context, whose reference frames carry over between calls, so a stream's frames
   must go through one decoder in order. */
struct vpxs_decoder {
  vpx_codec_ctx_t codec;
};

vpxs_decoder *vpxs_dec_new(void) {
  vpxs_decoder *dec = calloc(1, sizeof *dec);
  if (!dec) return NULL;
  if (vpx_codec_dec_init(&dec->codec, vpx_codec_vp8_dx(), NULL, 0) != VPX_CODEC_OK) {
    free(dec);
    return NULL;
  }
  return dec;
}

/* Drops the padding between source rows: they start src_stride bytes apart but are written back to
   back. */
static void copy_plane_out(uint8_t *dst, const uint8_t *src, int src_stride, size_t row_bytes, size_t rows) {
  for (size_t r = 0; r < rows; ++r) memcpy(dst + r * row_bytes, src + (size_t)r * (size_t)src_stride, row_bytes);
}

/* Returns 0 on success, -1 for bad arguments or data libvpx rejects, -2 when no picture comes out
   and -3 when the output is missing or too small. Width and height are set only on success. */
int vpxs_dec_frame(vpxs_decoder *dec, const uint8_t *data, size_t len, uint8_t *out, size_t out_cap, int *width,
                   int *height) {
  if (!dec || !data || !width || !height) return -1;
  if (len > UINT32_MAX) return -1;
  if (vpx_codec_decode(&dec->codec, data, (unsigned int)len, NULL, 0) != VPX_CODEC_OK) return -1;

  vpx_codec_iter_t iter = NULL;
  /* Only the first picture is taken. Its memory belongs to the codec, hence the copies below. */
  vpx_image_t *img = vpx_codec_get_frame(&dec->codec, &iter);
  if (!img) return -2;

  size_t w = img->d_w, h = img->d_h;
  /* Chroma sizes round up: 5 x 3 gives 3 x 2 planes and 15 + 2 * 6 = 27 bytes in all. */
  size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  size_t y_size = w * h, c_size = cw * ch;
  /* By now the frame has been decoded, so even on -3 the decoder's state has moved on. */
  if (!out || out_cap < y_size + 2 * c_size) return -3;

  copy_plane_out(out, img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], w, h);
  copy_plane_out(out + y_size, img->planes[VPX_PLANE_U], img->stride[VPX_PLANE_U], cw, ch);
  copy_plane_out(out + y_size + c_size, img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V], cw, ch);
  *width = (int)w;
  *height = (int)h;
  return 0;
}

void vpxs_dec_free(vpxs_decoder *dec) {
  if (!dec) return;
  vpx_codec_destroy(&dec->codec);
  free(dec);
}
