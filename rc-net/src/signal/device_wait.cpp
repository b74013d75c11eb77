// The viewer's wait for the host to accept a device connect.
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "rc-net/signal/device_flows.h"

namespace rc_net {

runtime::Task<runtime::Result<HostAccept>> wait_host_accept(SignalSocket& socket) {
  std::optional<std::vector<IceServer>> ice_servers;
  std::optional<std::string> offer;
  std::optional<std::string> ticket;
  for (;;) {
    auto next = co_await next_message(socket);
    if (!next) co_return std::move(next).take_error();
    if (auto* config = std::get_if<msg::Config>(&*next)) {
      ice_servers = std::move(config->ice_servers);
    } else if (auto* o = std::get_if<msg::Offer>(&*next)) {
      offer = std::move(o->sdp);
    } else if (auto* result = std::get_if<msg::ConnectResult>(&*next)) {
      // The refusal's reason is the whole error text, so that the server's words reach the page.
      if (!result->ok) co_return runtime::error(std::move(result->reason));
      ticket = std::move(result->ticket);
    } else if (auto* error = std::get_if<msg::Error>(&*next)) {
      co_return runtime::error(fmt::format("signaling error: {}", error->reason));
    }
    // The pair is the acceptance; whatever comes after it is left on the socket.
    if (ice_servers && offer) co_return HostAccept{std::move(*ice_servers), std::move(*offer), std::move(ticket)};
  }
}

}  // namespace rc_net
