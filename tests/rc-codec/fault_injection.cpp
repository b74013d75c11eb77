/*
 * Defines the `__wrap_` functions that the linker's wrap option puts in place of malloc and
 * vpx_codec_enc_config_set; each one fails on request or forwards to its `__real_` counterpart.
 */
#include "fault_injection.h"

#include <vpx/vpx_encoder.h>

#include <cstddef>

namespace rc_codec_test {
std::atomic<bool> fail_next_malloc{false};
std::atomic<bool> reject_config_set{false};
std::atomic<int> config_set_calls{0};
}  // namespace rc_codec_test

extern "C" {

void* __real_malloc(std::size_t size);
vpx_codec_err_t __real_vpx_codec_enc_config_set(vpx_codec_ctx_t* ctx, const vpx_codec_enc_cfg_t* cfg);

void* __wrap_malloc(std::size_t size) {
  // The exchange tests and clears the flag in one atomic step, so one arming fails exactly one
  // call.
  if (rc_codec_test::fail_next_malloc.exchange(false)) return nullptr;
  return __real_malloc(size);
}

vpx_codec_err_t __wrap_vpx_codec_enc_config_set(vpx_codec_ctx_t* ctx, const vpx_codec_enc_cfg_t* cfg) {
  if (rc_codec_test::reject_config_set.load()) return VPX_CODEC_INVALID_PARAM;
  // Counted after the check above, so rejected calls are left out.
  ++rc_codec_test::config_set_calls;
  return __real_vpx_codec_enc_config_set(ctx, cfg);
}

}  // extern "C"
