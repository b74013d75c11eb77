/*
 * Builds the shared kernel source with the avx512vnni target and RC_VNNI at 1.
 */
#include "i420_rows.h"
#include "simd_avx512.h"

#define RC_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define RC_LEVEL avx512vnni_kernels
#define RC_NAME(x) x##_avx512vnni
#define RC_VNNI 1
#include "i420_rows_avx512.inc"
