/*
 * Turns hex literals into packet bytes, and lets a plain test function wait for a coroutine by
 * driving it on an io_context that lives for that one call.
 */
#pragma once
// Small helpers shared by the RTP tests: hex bytes and running one awaitable to its end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace rtc::test {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // An odd last digit is ignored: "abc" gives only 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <class T>
T run_awaitable(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto body = [](boost::asio::awaitable<T> a, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(a));
  };
  // An exception from the coroutine leaves through io.run(), so the empty result is not
  // dereferenced after a failure.
  boost::asio::co_spawn(io, body(std::move(a), result), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

}  // namespace rtc::test
