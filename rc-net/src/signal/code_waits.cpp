// The waits of the code flows: each loops on `next_message` and keeps what it waits for.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "rc-net/peer_connection_factory.h"
#include "rc-net/signal/code_flows.h"

namespace rc_net {
namespace {

runtime::Error signaling_error(const msg::Error& e) { return runtime::error(fmt::format("signaling error: {}", e.reason)); }

// Keeps the order of the servers; an empty list gives an empty list.
std::vector<rtc::IceServer> converted(const std::vector<IceServer>& servers) {
  std::vector<rtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(to_rtc_ice_server(s));
  return out;
}

}  // namespace

// Skips messages of other kinds for good, so an offer read here would be lost to a later wait. It
// has no limit of its own; the flows wrap it in one.
runtime::Task<runtime::Result<std::vector<rtc::IceServer>>> wait_config(SignalSocket& socket) {
  for (;;) {
    auto next = co_await next_message(socket);
    if (!next) co_return std::move(next).take_error();
    if (auto* config = std::get_if<msg::Config>(&*next)) co_return converted(config->ice_servers);
    if (auto* error = std::get_if<msg::Error>(&*next)) co_return signaling_error(*error);
  }
}

// Socket and session are held by reference, so the caller must keep both alive until the task
// ends, as the host flow does.
runtime::Task<runtime::Result<void>> wait_and_apply_answer(SignalSocket& socket, const Session& session) {
  for (;;) {
    auto next = co_await next_message(socket);
    if (!next) co_return std::move(next).take_error();
    // The first answer settles the wait: if applying it fails, that error is returned and no
    // further answer is read.
    if (auto* answer = std::get_if<msg::Answer>(&*next)) co_return co_await session.apply_answer(answer->sdp);
    if (auto* error = std::get_if<msg::Error>(&*next)) co_return signaling_error(*error);
  }
}

// Accepts config and offer in either order. A repeat replaces the earlier one while the other is
// missing: offer A, offer B, then config returns B.
runtime::Task<runtime::Result<ConfigAndOffer>> wait_config_and_offer(SignalSocket& socket) {
  std::optional<std::vector<rtc::IceServer>> ice_servers;
  std::optional<std::string> offer;
  for (;;) {
    auto next = co_await next_message(socket);
    if (!next) co_return std::move(next).take_error();
    if (auto* config = std::get_if<msg::Config>(&*next)) {
      ice_servers = converted(config->ice_servers);
    } else if (auto* o = std::get_if<msg::Offer>(&*next)) {
      offer = std::move(o->sdp);
    } else if (auto* error = std::get_if<msg::Error>(&*next)) {
      co_return signaling_error(*error);
    }
    // Tests that both arrived, not that they hold anything, so a config with zero servers still
    // completes the pair.
    if (ice_servers && offer) co_return ConfigAndOffer{std::move(*ice_servers), std::move(*offer)};
  }
}

}  // namespace rc_net
