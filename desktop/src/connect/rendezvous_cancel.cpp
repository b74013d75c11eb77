#include "desktop/connect/rendezvous_cancel.h"

#include <optional>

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

runtime::Task<bool> finish_rendezvous(App& app, RendezvousCancel& cancel) {
  bool held_own = false;
  {
    auto slot = app.rendezvous_cancel.lock();
    if (slot->has_value() && (*slot)->pairs_with(cancel.receiver())) {
      slot->reset();
      held_own = true;
    }
  }
  if (held_own) co_return true;
  // Our sender has left the field: `net_stop` fired it or a newer rendezvous dropped it, in
  // either case inside the field's lock, so the receiver answers at once and says which.
  const std::optional<std::monostate> fired = co_await cancel.receiver().recv();
  co_return !fired.has_value();
}

}  // namespace kelvora
