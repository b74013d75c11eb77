// Small helpers of the viewer tests: a thread-safe record of lines with bounded waits, and
// sessions without a transport whose flags and counters the test sets.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <rc-net/session.h>
#include <runtime/runtime.h>
#include <runtime/select.h>

namespace kelvora::testing {

using namespace std::chrono_literals;

class Lines {
 public:
  void add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : all())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool has(std::string_view line) const {
    auto v = all();
    return std::find(v.begin(), v.end(), line) != v.end();
  }
  // Waits until the line is there; false after the limit.
  bool wait_for(std::string_view line, std::chrono::milliseconds limit = 20000ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A session with no peer connection: its channel and counters are the test's to set.
struct LooseSession {
  explicit LooseSession(bool channel_open = true) {
    parts.channel_open->store(channel_open);
    session = std::make_shared<rc_net::Session>(parts);
  }
  rc_net::SessionParts parts;
  std::shared_ptr<rc_net::Session> session;
};

inline void close_now(runtime::Runtime& rt, const std::shared_ptr<rc_net::Session>& s) {
  (void)runtime::block_on(rt, s->close_session());
}

// Polls the condition; false after the limit.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

}  // namespace kelvora::testing
