#include "desktop/connect/rendezvous_cancel.h"

namespace kelvora {

RendezvousCancel install_rendezvous_cancel(App& app) {
  auto [sender, receiver] = runtime::cancel_pair();
  {
    auto slot = app.rendezvous_cancel.lock();
    slot->reset();  // the older rendezvous's sender, dropped unsent while the field is locked
    slot->emplace(std::move(sender));
  }
  return RendezvousCancel(std::move(receiver));
}

void finish_rendezvous(App& app, RendezvousCancel& cancel) {
  auto slot = app.rendezvous_cancel.lock();
  if (slot->has_value() && (*slot)->pairs_with(cancel.receiver())) slot->reset();
}

}  // namespace kelvora
