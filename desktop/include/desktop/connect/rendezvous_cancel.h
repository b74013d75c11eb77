// The rendezvous cancel: how `net_stop` or a newer rendezvous ends a command that still waits
// on the rendezvous server.
//
//   auto cancel = install_rendezvous_cancel(*app);   // a rendezvous still waiting ends "cancelled"
//   auto met = co_await race_with_cancel(app, std::move(cancel), host_by_code(url, code));
//   if (!met) co_return met.take_error();            // "cancelled", or the flow's own error
//
// `App.rendezvous_cancel` holds the sending end of the rendezvous in progress; the command keeps
// the receiving end. `net_stop` fires the sender; installing a newer one drops it unsent. Either
// way the waiting command answers "cancelled".
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <runtime/oneshot.h>
#include <runtime/result.h>
#include <runtime/select.h>
#include <runtime/task.h>

#include "desktop/app/app_state.h"

namespace kelvora {

inline constexpr std::string_view kCancelled = "cancelled";

// The receiving end of one rendezvous's cancel, held by the command that runs it.
class RendezvousCancel {
 public:
  explicit RendezvousCancel(runtime::CancelReceiver receiver) : receiver_(std::move(receiver)) {}
  RendezvousCancel(RendezvousCancel&&) noexcept = default;
  RendezvousCancel& operator=(RendezvousCancel&&) noexcept = default;

  runtime::CancelReceiver& receiver() { return receiver_; }

 private:
  runtime::CancelReceiver receiver_;
};

// Makes a fresh cancel and stores its sender in `App.rendezvous_cancel`; the sender that was
// there is dropped unsent (inside the lock), which ends its rendezvous with "cancelled".
RendezvousCancel install_rendezvous_cancel(App& app);

// After the flow has ended: empties `App.rendezvous_cancel` when it still holds this
// rendezvous's own sender, and leaves a newer rendezvous's sender alone.
void finish_rendezvous(App& app, RendezvousCancel& cancel);

// Races `flow` against `cancel`; when both are ready at one wake-up either may win. The cancel
// winning drops the unfinished flow (with its socket and any session it made) and gives
// "cancelled", leaving `App.rendezvous_cancel` as the canceller left it. The flow winning gives
// its result, also when `net_stop` fires the cancel after the flow has won: a stop reaches only
// a rendezvous that still waits, and the command goes on to install what its flow made.
template <class T>
runtime::Task<runtime::Result<T>> race_with_cancel(std::shared_ptr<App> app, RendezvousCancel cancel,
                                                   runtime::Task<runtime::Result<T>> flow) {
  auto raced = co_await runtime::select(std::move(flow), cancel.receiver().recv());
  if (raced.index() == 1) co_return runtime::error(std::string(kCancelled));
  finish_rendezvous(*app, cancel);
  co_return std::get<0>(std::move(raced));
}

}  // namespace kelvora
