/*
 * Builds the shared AVX-512 kernel source with RC_VNNI at 0.
 */
#include "i420_rows.h"
#include "simd_avx512.h"

#define RC_TARGET RC_AVX512
#define RC_LEVEL avx512_kernels
#define RC_NAME(x) x##_avx512
#define RC_VNNI 0
#include "i420_rows_avx512.inc"
