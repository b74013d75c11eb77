/* vpxs: a small C interface over libvpx's VP8 encoder and decoder.
 *
 * Pictures cross this interface as packed I420 only: the Y plane of width x height bytes, then
 * the U and V planes of ((width + 1) / 2) x ((height + 1) / 2) bytes each, rows without gaps.
 * libvpx's image and packet structures stay inside. Every function reports through an integer
 * code; a handle belongs to one thread at a time and nothing here locks.
 */
#ifndef RC_CODEC_VPXS_H
#define RC_CODEC_VPXS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vpxs_decoder vpxs_decoder;
typedef struct vpxs_encoder vpxs_encoder;

/* A new VP8 decoder; NULL when memory or libvpx's initialisation fails. */
vpxs_decoder *vpxs_dec_new(void);

/* Decodes one frame into `out` as packed I420.
 * 0: picture written, *width and *height set; -1: libvpx rejected the data (or a NULL argument);
 * -2: the data gave no picture; -3: out_cap is below the picture's packed size.
 * *width and *height are written only on 0. The decoder stays usable after any code. */
int vpxs_dec_frame(vpxs_decoder *dec, const uint8_t *data, size_t len, uint8_t *out, size_t out_cap, int *width,
                   int *height);

/* Frees a decoder; NULL does nothing. */
void vpxs_dec_free(vpxs_decoder *dec);

/* A new realtime CBR VP8 encoder for width x height pictures; NULL on any failure.
 * The time base is 1/fps seconds (1/30 when fps is below 1): the pts given to vpxs_enc_frame
 * counts in those units, so consecutive frames at the full rate differ by 1.
 * max_q outside 2..63 means 63; screen_content and max_intra_pct are applied only above 0. */
vpxs_encoder *vpxs_enc_new(int width, int height, int bitrate_kbps, int cpu_used, int max_intra_pct, int fps,
                           int screen_content, int max_q);

/* Encodes one packed I420 picture of the encoder's size at `pts` (in time-base units, 1/fps s),
 * lasting `duration` units, the step to the next frame's pts. libvpx budgets a frame's bits from
 * the frame rate it derives from the durations, and takes a change of duration at once only when
 * the frame's duration differs from the one before it: frames that all claim one unit while their
 * pts steps by two leave it counting at the old rate for a second after the step shrinks to one.
 * A forced keyframe is coded with a quantiser no finer than the last
 * frame's, which keeps it within a few frame budgets after the bit rate has climbed.
 * 0: a packet was produced: *packet, *len and *is_keyframe set; the packet stays valid until the
 *    next call on this handle or its destruction;
 * 1: no packet this time (rate control dropped the frame): *len = 0, *is_keyframe = 0, *packet untouched;
 * -1: libvpx refused to encode (or a NULL argument, or a duration below 1); the encoder stays usable;
 * -3: growing the packet buffer failed. */
int vpxs_enc_frame(vpxs_encoder *enc, const uint8_t *i420, int64_t pts, int64_t duration, int force_keyframe,
                   const uint8_t **packet, size_t *len, int *is_keyframe);

/* 0: applied, or already the current value; -1: NULL handle or kbps below 1;
 * -2: libvpx rejected the changed configuration (the previous value stays in force). */
int vpxs_enc_set_bitrate(vpxs_encoder *enc, int kbps);

/* 0: applied, or already current; -1: NULL handle or q outside 2..63;
 * -2: libvpx rejected the changed configuration (the previous value stays in force). */
int vpxs_enc_set_max_q(vpxs_encoder *enc, int q);

/* The quantiser of the last encoded frame on the 0..63 scale; -1 for NULL or when libvpx fails. */
int vpxs_enc_last_q(vpxs_encoder *enc);

/* Frees an encoder; NULL does nothing. */
void vpxs_enc_free(vpxs_encoder *enc);

#ifdef __cplusplus
}
#endif

#endif
