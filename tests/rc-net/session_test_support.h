// Helpers for the tests of sessions and their set-up: a runtime to run on, bounded blocking waits, and
// a poll for conditions that other threads make true.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <runtime/runtime.h>
#include <runtime/select.h>

namespace rc_net::testing {

using namespace std::chrono_literals;

// Runs the task on the runtime and waits for it, at most `limit`.
template <class T>
runtime::Value<T> run(runtime::Runtime& rt, runtime::Task<T> task, std::chrono::seconds limit = 60s) {
  auto result = runtime::block_on(rt, runtime::timeout(limit, std::move(task)));
  if (!result) throw std::runtime_error("timed out");
  return std::move(*result);
}

// True once `predicate` holds, polling; false after `limit`.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 30000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

}  // namespace rc_net::testing

#include <memory>
#include <string>

#include <rtc/interceptor_registry.h>
#include <rtc/media_engine.h>
#include <rtc/peer_connection.h>
#include <rtc/sdp.h>

namespace rc_net::testing {

// A bare peer connection of the stack, for tests that need a configuration of their own (fault
// injection, short link supervision).
inline std::shared_ptr<rtc::PeerConnection> bare_peer_connection(runtime::Runtime& rt, rtc::Configuration config = {}) {
  auto engine = std::make_shared<rtc::MediaEngine>();
  engine->register_default_codecs();
  return rtc::PeerConnection::create(rt.executor(), std::move(config), engine);
}

inline runtime::Task<std::string> complete_offer(std::shared_ptr<rtc::PeerConnection> pc) {
  auto offer = co_await pc->create_offer();
  auto gathered = pc->gathering_complete();
  co_await pc->set_local_description(std::move(offer));
  co_await std::move(gathered);
  co_return pc->local_description()->sdp();
}

inline runtime::Task<std::string> complete_answer(std::shared_ptr<rtc::PeerConnection> pc, std::string offer) {
  co_await pc->set_remote_description(rtc::SessionDescription::parse(offer, rtc::SdpType::offer));
  auto answer = co_await pc->create_answer();
  auto gathered = pc->gathering_complete();
  co_await pc->set_local_description(std::move(answer));
  co_await std::move(gathered);
  co_return pc->local_description()->sdp();
}

// Offer from `offerer` (which has its channels or tracks already), answer from `answerer`.
inline void negotiate(runtime::Runtime& rt, const std::shared_ptr<rtc::PeerConnection>& offerer,
                      const std::shared_ptr<rtc::PeerConnection>& answerer) {
  std::string offer = run(rt, complete_offer(offerer));
  std::string answer = run(rt, complete_answer(answerer, offer));
  run(rt, offerer->set_remote_description(rtc::SessionDescription::parse(answer, rtc::SdpType::answer)));
}

}  // namespace rc_net::testing
