/*
 * Turns injection records into calls on a RemoteInput, which in the program forwards them to the
 * shared portal session. Construction sends the warm-up events and sets a ready time; the first
 * record waits for that time, then each record goes to the mouse or the key path. Wheel remainders
 * and the UTF-16 joiner carry over from one record to the next, so records must arrive in order.
 * Nothing here locks that state: send must not run on two threads at once.
 */
#include "portal_input.h"

#include <linux/input-event-codes.h>

#include <thread>

#include <desktop/platform/xtest_input.h>

namespace kelvora::platform {
namespace {

class SessionRemoteInput final : public RemoteInput {
 public:
  explicit SessionRemoteInput(std::shared_ptr<PortalSession> session) : session_(std::move(session)) {}
  std::pair<int, int> stream_size() override { return session_->stream_size(); }
  void motion_absolute(double x, double y) override { session_->pointer_motion_absolute(x, y); }
  void motion(double dx, double dy) override { session_->pointer_motion(dx, dy); }
  void button(std::int32_t b, bool pressed) override { session_->pointer_button(b, pressed); }
  void axis_discrete(std::uint32_t axis, std::int32_t steps) override { session_->pointer_axis_discrete(axis, steps); }
  void keycode(std::int32_t code, bool pressed) override { session_->keyboard_keycode(code, pressed); }
  void keysym(std::uint32_t sym, bool pressed) override { session_->keyboard_keysym(sym, pressed); }

 private:
  // Shared ownership keeps the session open while the player lives, since destroying the last
  // handle closes it.
  std::shared_ptr<PortalSession> session_;
};

}  // namespace

PortalInputPlayer::PortalInputPlayer(std::unique_ptr<RemoteInput> remote, PortalInputOptions options)
    : remote_(std::move(remote)), options_(std::move(options)) {
  remote_->keycode(KEY_LEFTSHIFT, true);
  remote_->keycode(KEY_LEFTSHIFT, false);
  remote_->motion(0, 0);
  // Counted from after the warm-up calls return, so time spent waiting for their replies does not
  // shorten the settling.
  ready_at_ = options_.now() + options_.settle;
}

void PortalInputPlayer::settle() {
  if (settled_) return;
  settled_ = true;
  if (options_.now() >= ready_at_) return;
  if (options_.sleep_until) options_.sleep_until(ready_at_);
  else std::this_thread::sleep_until(ready_at_);
}

void PortalInputPlayer::send(const InputRecord& record) {
  settle();
  if (const auto* mouse = std::get_if<MouseRecord>(&record)) play_mouse(*mouse);
  else play_key(std::get<KeyboardRecord>(record));
}

void PortalInputPlayer::play_mouse(const MouseRecord& m) {
  if ((m.flags & kMouseMove) && (m.flags & kMouseAbsolute)) {
    // Read anew for each move, because the pointer's space changes when the stream is resized.
    const auto [width, height] = remote_->stream_size();
    remote_->motion_absolute(absolute_to_pixel(m.dx, width), absolute_to_pixel(m.dy, height));
  }
  // Buttons follow the motion, so a record that carries both clicks at the new position.
  if (m.flags & kMouseLeftDown) remote_->button(BTN_LEFT, true);
  if (m.flags & kMouseLeftUp) remote_->button(BTN_LEFT, false);
  if (m.flags & kMouseRightDown) remote_->button(BTN_RIGHT, true);
  if (m.flags & kMouseRightUp) remote_->button(BTN_RIGHT, false);
  // A positive wheel amount turns up (away from the user); a positive axis step goes down.
  if (m.flags & kMouseWheel) {
    // Two notches up become -2 steps on axis 0; an amount that completes no notch sends nothing.
    if (const std::int32_t notches = take_wheel_notches(vertical_remainder_, m.mouse_data)) remote_->axis_discrete(0, -notches);
  }
  if (m.flags & kMouseHWheel) {
    if (const std::int32_t notches = take_wheel_notches(horizontal_remainder_, m.mouse_data)) remote_->axis_discrete(1, notches);
  }
}

void PortalInputPlayer::play_key(const KeyboardRecord& k) {
  if (k.flags & kKeyUnicode) {
    if (k.flags & kKeyUp) return;  // each character is pressed and released with its first record
    std::u32string text;
    // A character outside the basic plane spans two records, so one record may yield no text yet.
    joiner_.add(k.scan, text);
    for (const char32_t cp : text) type(cp);
    return;
  }
  // A virtual key without known codes is dropped.
  if (const std::optional<VirtualKeyCodes> codes = virtual_key_codes(k.vk)) remote_->keycode(codes->evdev, !(k.flags & kKeyUp));
}

void PortalInputPlayer::type(char32_t cp) {
  if (!typeable_character(cp)) return;
  // Control characters take their own keysym first; others are mapped from the code point.
  const std::uint32_t sym = control_character_keysym(cp).value_or(keysym_for_code_point(cp));
  remote_->keysym(sym, true);
  remote_->keysym(sym, false);
}

runtime::Result<std::unique_ptr<InputSink>> open_portal_input(std::shared_ptr<PortalSession> session,
                                                              PortalInputOptions options) {
  // Checked before the permission, so an ended session reports its own reason.
  if (std::optional<std::string> ended = session->ended()) return runtime::error(*ended);
  if (!session->can_control())
    return runtime::error("remote control was not allowed when the screen sharing was");
  return std::unique_ptr<InputSink>(
      new PortalInputPlayer(std::make_unique<SessionRemoteInput>(std::move(session)), std::move(options)));
}

}  // namespace kelvora::platform
