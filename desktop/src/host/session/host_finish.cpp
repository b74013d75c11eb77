// host_finish: the viewer's answer for the manual host session.
#include <rc-net/session.h>

#include <desktop/host/session/host_commands.h>

namespace kelvora {

runtime::Task<runtime::Result<void>> host_finish(std::shared_ptr<App> app, std::string answer) {
  const std::shared_ptr<rc_net::Session> session = current_session(*app);
  if (!session) co_return runtime::error("no active session");
  co_return co_await session->apply_answer(std::move(answer));
}

}  // namespace kelvora
