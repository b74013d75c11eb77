/*
 * Builds a configured peer connection: codecs and feedback types go into the media engine, packet
 * processing into the interceptor registry, and both are handed to the connection at the end. The
 * order in which interceptors are added decides the order in which they see outgoing packets, so
 * it must be kept. Two environment variables change the result, one for playout delay and one for
 * relay-only ICE.
 */
#include "rc-net/peer_connection_factory.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <rtc/header_extension.h>
#include <rtc/interceptor_defaults.h>
#include <rtc/interceptor_registry.h>
#include <rtc/media_engine.h>

#include "rc-net/cc/twcc_feedback_interceptor.h"
#include "rc-net/playout/playout_delay.h"
#include "rc-net/playout/playout_delay_interceptor.h"

namespace rc_net {
namespace {

void register_transport_wide_extension(rtc::MediaEngine& engine) {
  const std::string uri(rtc::transport_cc_extension_uri);
  engine.register_header_extension(uri, rtc::MediaKind::video);
  engine.register_header_extension(uri, rtc::MediaKind::audio);
}

// Keeps an unset variable apart from an empty one. The view points into the environment's own
// storage, so it must be used before the environment changes.
std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// The stack's structure has no notion of a missing login, so an absent username or credential
// becomes an empty string.
rtc::IceServer to_rtc_ice_server(const IceServer& server) {
  rtc::IceServer out;
  out.urls = server.urls;
  out.username = server.username.value_or("");
  out.credential = server.credential.value_or("");
  return out;
}

// Only the exact values "1" and "true" switch relaying on; "TRUE" or "yes" leave the default
// policy and no line to print. The four-letter prefix matches both "turn:" and "turns:" URLs, in
// lower case only.
RelayDecision relay_decision(std::optional<std::string_view> raw, const std::vector<rtc::IceServer>& ice_servers) {
  RelayDecision decision;
  if (!raw || (*raw != "1" && *raw != "true")) return decision;
  decision.policy = rtc::IceTransportPolicy::relay;
  for (const auto& server : ice_servers) {
    for (const auto& url : server.urls) {
      if (url.size() >= 4 && url.compare(0, 4, "turn") == 0) {
        decision.line = "[rc-net] RC_FORCE_RELAY=1 \u2014 relay (TURN) candidates only";
        return decision;
      }
    }
  }
  // Reported, not refused: the connection is built and fails when ICE finds no relayed pair.
  decision.line = "[rc-net] RC_FORCE_RELAY set but no turn: server in ICE config \u2014 connection cannot succeed";
  return decision;
}

runtime::Task<runtime::Result<BuiltPeerConnection>> build_peer_connection(std::vector<rtc::IceServer> ice_servers) {
  auto executor = co_await boost::asio::this_coro::executor;
  try {
    auto engine = std::make_shared<rtc::MediaEngine>();
    engine->register_default_codecs();

    // The stack's defaults: NACK (with PLI), reports, and transport-wide feedback for received packets.
    auto registry = std::make_shared<rtc::InterceptorRegistry>();
    engine->register_feedback({"nack", ""}, rtc::MediaKind::video);
    engine->register_feedback({"nack", "pli"}, rtc::MediaKind::video);
    engine->register_feedback({"transport-cc", ""}, rtc::MediaKind::video);
    engine->register_feedback({"transport-cc", ""}, rtc::MediaKind::audio);
    register_transport_wide_extension(*engine);
    rtc::add_default_interceptors(*registry);

    // Added before the numbering below, so on the way out it sees every packet already numbered.
    auto feedback = std::make_shared<TwccFeedback>();
    registry->add(std::make_shared<TwccFeedbackBuilder>(feedback));

    // With the delay switched off, neither the extension nor its interceptor is added, so the
    // session description does not offer it.
    if (auto delay = playout_delay_from_env()) {
      engine->register_header_extension(std::string(rtc::playout_delay_extension_uri), rtc::MediaKind::video);
      registry->add(std::make_shared<PlayoutDelayBuilder>(*delay));
    }

    // Added last: the first to see each outgoing packet, it writes the transport-wide number.
    register_transport_wide_extension(*engine);
    rtc::add_transport_sequence_numbering(*registry);

    // Must run before the server list is moved into the configuration below, since it searches
    // that list.
    const RelayDecision relay = relay_decision(env_value("RC_FORCE_RELAY"), ice_servers);
    if (relay.line) fmt::print(stderr, "{}\n", *relay.line);

    rtc::Configuration configuration;
    configuration.ice_servers = std::move(ice_servers);
    configuration.ice_transport_policy = relay.policy;
    auto peer_connection = rtc::PeerConnection::create(executor, std::move(configuration), engine, registry);
    co_return BuiltPeerConnection{std::move(peer_connection), std::move(feedback)};
  } catch (const std::exception& e) {
    // Exceptions thrown during the build become an error result, so the caller has one failure
    // path to check.
    co_return runtime::error(e.what());
  }
}

}  // namespace rc_net
