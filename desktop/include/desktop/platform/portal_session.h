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
#include <runtime/notify.h>
#include <runtime/result.h>

namespace kelvora::platform {

// What the user is told when they cancelled the portal's dialog.
inline constexpr std::string_view kSharingNotAllowed = "Screen sharing was not allowed.";
// What the user is told when the desktop could not start the sharing: the portal ended a request
// otherwise than by the user's cancel, or one of its calls failed (the reason goes to the log).
inline constexpr std::string_view kSharingFailed = "Screen sharing failed: the desktop could not start it.";

struct PortalSessionOptions {
  PortalProbe portal;          // what the portal offers (probe_desktop)
  bool control = false;        // ask for the keyboard and the pointer too
  std::string restore_token;   // the portal's token of an earlier session; empty: none
  // How long the user may take to answer the dialog.
  std::chrono::milliseconds answer_limit = std::chrono::minutes(3);
  // The window the portal's dialog belongs to, as the portal names windows ("x11:<hex id>",
  // "wayland:<exported handle>"); empty: none, the desktop places the dialog on its own.
  std::string parent_window;
  // Where the reason of a failed start goes.
  std::function<void(std::string_view)> log;
  // The frame rate capture asks; the stream is asked for no more.
  std::uint32_t frame_rate = 30;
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

// The size pointer positions are given in: `given` (the portal's size of the monitor) scaled by
// how the stream's size in pixels changed from `first_pixels` to `pixels`; `given` while either
// is unknown.
std::pair<int, int> pointer_space(std::pair<int, int> given, std::pair<int, int> first_pixels,
                                  std::pair<int, int> pixels);

class PortalSession {
 public:
  using Done = std::function<void(runtime::Result<void>)>;

  // Starts asking the portal; `done` is called once, from the session's thread, when the
  // session is open (the user allowed it) or has failed: kSharingNotAllowed when the user
  // cancelled (a request answered 1), kSharingFailed when the desktop could not start it (a
  // request answered 2, a failed call or stream: the reason is logged), and texts of their own for
  // a dialog left unanswered past the limit or a close() here. A session that failed is over.
  static std::shared_ptr<PortalSession> open(PortalSessionOptions options, Done done);

  ~PortalSession();  // closes
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Ends the portal session (also while its dialog is still open); returns at once.
  void close();

  // Why the session is over, when it is: closed here, by the portal or the compositor, or its
  // stream failed.
  std::optional<std::string> ended() const;

  // Why the desktop ended the sharing of an open session, once it did: the portal closed the
  // session, the connection to it was lost, the stream failed or ended, or the stream's node went
  // away (the compositor stopped casting). Empty while it goes on, and after a close() here.
  std::optional<std::string> ended_by_desktop() const;
  // Woken when ended_by_desktop() gets its value: prepare a waiter before reading it.
  runtime::Notify& desktop_end_notify() const;

  // Known once open:
  std::string restore_token() const;  // the portal's token for the next session; empty: none
  bool can_control() const;           // the user allowed the keyboard and the pointer
  // The monitor in the coordinates of pointer motion: the size the portal gave, following the
  // stream's size in pixels when that changes (a new mode, say); (0, 0) when the portal gave none.
  std::pair<int, int> stream_size() const;

  // A capture run reads the pictures from start_reading() to stop_reading(): only then are they
  // copied out of the stream. A run that starts gets the newest picture at once, also one that
  // came while nobody read.
  void start_reading();
  void stop_reading();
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
