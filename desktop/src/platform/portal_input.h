// Plays injection records through the remote input of a portal session: absolute pointer motion
// in the stream's coordinates, the buttons by evdev code, wheel units as discrete axis steps
// (keeping what is left below a notch), keys by evdev code, typed characters by keysym.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <desktop/host/input/input_records.h>
#include <desktop/platform/portal_session.h>
#include <runtime/result.h>

#include "input_playing.h"

namespace kelvora::platform {

// The remote input calls the player makes: the portal session's in the program.
class RemoteInput {
 public:
  virtual ~RemoteInput() = default;
  virtual std::pair<int, int> stream_size() = 0;
  virtual void motion_absolute(double x, double y) = 0;
  virtual void motion(double dx, double dy) = 0;
  virtual void button(std::int32_t evdev_button, bool pressed) = 0;
  virtual void axis_discrete(std::uint32_t axis, std::int32_t steps) = 0;  // axis 0 vertical, positive down
  virtual void keycode(std::int32_t evdev_code, bool pressed) = 0;
  virtual void keysym(std::uint32_t keysym, bool pressed) = 0;
};

struct PortalInputOptions {
  // The compositor adds its virtual keyboard and pointer to the seat with the first event of
  // each, and a window binds a device only once the seat says it is there: an event sent at once
  // after that first one is lost. The player therefore begins with a Shift press and release and
  // a pointer move by nothing, and keeps the viewer's input back until this long after them.
  std::chrono::milliseconds settle{300};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;  // empty: the thread sleeps
};

class PortalInputPlayer final : public InputSink {
 public:
  PortalInputPlayer(std::unique_ptr<RemoteInput> remote, PortalInputOptions options = {});
  void send(const InputRecord& record) override;

 private:
  void settle();
  void play_mouse(const MouseRecord& m);
  void play_key(const KeyboardRecord& k);
  void type(char32_t cp);

  std::unique_ptr<RemoteInput> remote_;
  PortalInputOptions options_;
  std::chrono::steady_clock::time_point ready_at_;
  bool settled_ = false;
  std::int32_t vertical_remainder_ = 0;
  std::int32_t horizontal_remainder_ = 0;
  Utf16Joiner joiner_;
};

// The player over an open portal session's remote input; fails when the user did not allow
// the keyboard and the pointer.
runtime::Result<std::unique_ptr<InputSink>> open_portal_input(std::shared_ptr<PortalSession> session,
                                                              PortalInputOptions options = {});

}  // namespace kelvora::platform
