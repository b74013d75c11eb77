#include "rc-net/session.h"

#include <utility>

namespace rc_net {

Session::Session(SessionParts parts) : parts_(std::move(parts)) {}

bool Session::is_closed() const { return parts_.closed->load(); }

bool Session::channel_open() const { return parts_.channel_open->load(); }

bool Session::is_connected() const {
  if (is_closed() || !parts_.peer_connection) return false;
  return parts_.peer_connection->connection_state() == rtc::PeerConnectionState::connected;
}

runtime::Result<std::shared_ptr<rtc::DataChannel>> Session::current_data_channel() const {
  std::shared_ptr<rtc::DataChannel> channel = *parts_.data_channel->lock();
  if (!channel) return runtime::error("data channel not ready");
  return channel;
}

void Session::request_keyframe() const { parts_.keyframe_requested->store(true); }

RxStatsSnapshot Session::rx_stats_snapshot() const { return parts_.rx_stats->snapshot(); }

bool allow_pli(LastPli& last_pli) { return allow_pli(last_pli, runtime::Clock::now()); }

bool allow_pli(LastPli& last_pli, runtime::Clock::time_point now) {
  auto stamp = last_pli.lock();
  if (stamp->has_value() && now - **stamp < pli_min_interval) return false;
  *stamp = now;
  return true;
}

}  // namespace rc_net
