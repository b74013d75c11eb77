/*
 * Picks the rendezvous address: RC_SIGNAL_URL if the environment supplies it, otherwise the one
 * compiled in.
 */
#include "rc-net/signal_url.h"

#include <runtime/text.h>

#ifndef KELVORA_SIGNAL_URL
#error "KELVORA_SIGNAL_URL must be the built-in rendezvous server address"
#endif

namespace rc_net {

std::string resolve_signal_url() {
  if (auto v = runtime::env_text("RC_SIGNAL_URL")) return *v;
  return KELVORA_SIGNAL_URL;
}

}  // namespace rc_net
