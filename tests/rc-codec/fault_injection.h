#pragma once

// Faults forced at link time (see CMakeLists.txt): the library's malloc and its reconfiguration
// call to libvpx pass through wrappers that fail when armed.

#include <atomic>

namespace rc_codec_test {

// When set, the next malloc made by the library's C code fails (and the flag clears).
extern std::atomic<bool> fail_next_malloc;
// While set, vpx_codec_enc_config_set answers VPX_CODEC_INVALID_PARAM without calling libvpx.
extern std::atomic<bool> reject_config_set;
// Calls of vpx_codec_enc_config_set that reached libvpx.
extern std::atomic<int> config_set_calls;

}  // namespace rc_codec_test
