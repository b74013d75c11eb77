// A session as the host's session tasks see it, opened, failed and closed by the test: what the
// real transport cannot be made to do on cue (a data channel that opens late, writes that fail
// hundreds of times in a row).
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <desktop/host/session/host_link.h>
#include <runtime/notify.h>

namespace kelvora::testing {

// Stands in for a host session: it records the texts and videos that tasks send and lets the test
// decide when the session opens, closes or refuses writes. Opening and closing are separate
// one-way flags, so a wait begun after the event returns at once. The recorded lists and failure
// settings share one mutex, and readers get copies, so a test can look while a task is still
// sending.
class FakeHostLink final : public HostLink {
 public:
  struct Video {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration;
  };

  runtime::Task<void> wait_channel_open() override { return wait_flag(open_, open_notify_); }
  runtime::Task<void> wait_closed() override { return wait_flag(closed_, closed_notify_); }
  bool is_closed() const override { return closed_.load(); }

  runtime::Task<runtime::Result<void>> send_video(std::vector<std::uint8_t> data,
                                                  std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    // Refused frames are counted but not kept: after fail_next_videos(3) the next three fail and
    // the fourth is recorded.
    if (fail_video_ > 0) {
      --fail_video_;
      failed_videos_ += 1;
      co_return runtime::error("track write failed");
    }
    videos_.push_back({std::move(data), duration});
    co_return runtime::Result<void>{};
  }
  runtime::Task<runtime::Result<void>> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, unlike a video, so texts() also shows refused attempts.
    texts_.push_back(text);
    if (fail_text_) co_return runtime::error("data channel not ready");
    co_return runtime::Result<void>{};
  }
  runtime::Task<void> close() override {
    closes_ += 1;
    set_closed();
    co_return;
  }
  void request_keyframe() override { keyframes_ += 1; }

  void set_open() {
    open_.store(true);
    open_notify_.notify_waiters();
  }
  void set_closed() {
    closed_.store(true);
    closed_notify_.notify_waiters();
  }
  void fail_next_videos(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    fail_video_ = n;
  }
  void fail_texts(bool fail) {
    std::lock_guard lock(mutex_);
    fail_text_ = fail;
  }
  std::vector<Video> videos() {
    std::lock_guard lock(mutex_);
    return videos_;
  }
  std::uint64_t failed_videos() {
    std::lock_guard lock(mutex_);
    return failed_videos_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  int closes() const { return closes_.load(); }
  int keyframes() const { return keyframes_.load(); }

 private:
  static runtime::Task<void> wait_flag(const std::atomic<bool>& flag, runtime::Notify& notify) {
    // The waiter is prepared before the flag is read, and the setters store the flag before
    // notifying. A change between the check and the wait is thus not missed; with the order
    // reversed the task could sleep forever.
    auto waiter = notify.prepare();
    if (flag.load()) co_return;
    co_await waiter.wait();
  }

  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  runtime::Notify open_notify_;
  runtime::Notify closed_notify_;
  std::mutex mutex_;
  std::uint32_t fail_video_ = 0;
  std::uint64_t failed_videos_ = 0;
  bool fail_text_ = false;
  std::vector<Video> videos_;
  std::vector<std::string> texts_;
  std::atomic<int> closes_{0};
  std::atomic<int> keyframes_{0};
};

}  // namespace kelvora::testing
