#include "rc-net/signal_url.h"

#include <runtime/text.h>

#ifndef KELVORA_SIGNAL_HOST
#error "KELVORA_SIGNAL_HOST must name the rendezvous server's host"
#endif

namespace rc_net {

std::string resolve_signal_url() {
  if (auto v = runtime::env_text("RC_SIGNAL_URL")) return *v;
  return "wss://" KELVORA_SIGNAL_HOST "/ws";
}

}  // namespace rc_net
