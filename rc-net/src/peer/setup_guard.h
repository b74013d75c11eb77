// A set-up that fails, or that its caller abandons at one of its waits, closes the peer connection it
// built, so nothing of it (transports, the RTCP reader task, handlers) lives on unseen.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <rtc/peer_connection.h>
#include <runtime/result.h>
#include <runtime/task.h>

namespace rc_net {

template <class T>
runtime::Task<runtime::Result<T>> closing_on_failure(std::shared_ptr<rtc::PeerConnection> peer_connection,
                                                     runtime::Task<runtime::Result<T>> steps) {
  std::exception_ptr abandoned;
  std::optional<runtime::Result<T>> result;
  try {
    result.emplace(co_await std::move(steps));
  } catch (...) {
    abandoned = std::current_exception();
  }
  if (!abandoned && result->ok()) co_return std::move(*result);
  // A cancelled caller must still get its connection closed.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  try {
    co_await peer_connection->close();
  } catch (const std::exception&) {
    // Closing is best effort here; the set-up's own outcome is what the caller gets.
  }
  if (abandoned) std::rethrow_exception(abandoned);
  co_return std::move(*result);
}

}  // namespace rc_net
