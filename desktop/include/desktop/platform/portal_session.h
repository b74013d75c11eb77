// One consent of the desktop portal in a Wayland session: a RemoteDesktop session with one
// monitor of ScreenCast selected (ScreenCast alone where the portal offers no remote control),
// its PipeWire stream of the screen in memory buffers, and the pointer and keyboard the user
// allowed. It lives for one hosting session, whose host media hand it to that session's capture
// runs and input player, so a capture restart asks nobody again; closing it ends the portal
// session.
//
// The session runs on a thread of its own, which asks the portal, waits for the user's answer,
// listens for the portal closing the session, and tears everything down at the end; PipeWire
// hands frames over on its own thread. Every call here may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <desktop/platform/desktop_session.h>
#include <runtime/result.h>

namespace kelvora::platform {

// What the user is told when they refused the portal's dialog or closed it.
inline constexpr std::string_view kSharingNotAllowed = "Screen sharing was not allowed.";

struct PortalSessionOptions {
  PortalProbe portal;          // what the portal offers (probe_desktop)
  bool control = false;        // ask for the keyboard and the pointer too
  std::string restore_token;   // the portal's token of an earlier session; empty: none
  // How long the user may take to answer the dialog.
  std::chrono::milliseconds answer_limit = std::chrono::minutes(3);
};

// One picture of the shared screen as the compositor sent it.
struct PortalFrame {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t stride = 0;           // bytes from one row to the next
  std::vector<std::uint8_t> pixels; // rows of B, G, R and a byte that is not alpha
};

// The answer of wait_frame.
struct PortalFrameArrived {
  std::shared_ptr<const PortalFrame> frame;
  std::uint64_t number = 0;  // frames are numbered from 1 in the order they came
};
struct PortalNoFrame {};
struct PortalEnded {
  std::string reason;
};
using PortalNext = std::variant<PortalFrameArrived, PortalNoFrame, PortalEnded>;

class PortalSession {
 public:
  using Done = std::function<void(runtime::Result<void>)>;

  // Starts asking the portal; `done` is called once, from the session's thread, when the
  // session is open (the user allowed it) or has failed: "Screen sharing was not allowed." for
  // a refused or closed dialog, another text for anything else. A session that failed is over.
  static std::shared_ptr<PortalSession> open(PortalSessionOptions options, Done done);

  ~PortalSession();  // closes
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Ends the portal session (also while its dialog is still open); returns at once.
  void close();

  // Why the session is over, when it is: closed here, by the portal or the compositor, or its
  // stream failed.
  std::optional<std::string> ended() const;

  // Known once open:
  std::string restore_token() const;         // the portal's token for the next session; empty: none
  bool can_control() const;                  // the user allowed the keyboard and the pointer
  std::pair<int, int> stream_size() const;   // the monitor in the coordinates of pointer motion

  // Waits until a frame numbered above `after` is there, the session ends, or `until`.
  PortalNext wait_frame(std::uint64_t after, std::chrono::steady_clock::time_point until) const;

  // Remote input, played in the order of the calls (each waits for the portal's reply, at most
  // 2 s); nothing is said of a call that fails.
  void pointer_motion_absolute(double x, double y);  // stream coordinates
  void pointer_motion(double dx, double dy);
  void pointer_button(std::int32_t evdev_button, bool pressed);
  void pointer_axis_discrete(std::uint32_t axis, std::int32_t steps);  // axis 0 vertical, 1 horizontal
  void keyboard_keycode(std::int32_t evdev_code, bool pressed);
  void keyboard_keysym(std::uint32_t keysym, bool pressed);

  struct State;

 private:
  explicit PortalSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelvora::platform
