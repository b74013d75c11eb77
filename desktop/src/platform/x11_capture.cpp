// Screen capture of the X11 root window: MIT-SHM image reads (plain XGetImage where shared
// memory cannot be attached, e.g. a display on another machine), paced to the frame rate, with
// DAMAGE telling when the screen changed. Without DAMAGE every paced read is compared with the
// last frame and only a different one is delivered.
//
// X11 offers no scaling of the read image: a screen wider than the output is scaled here
// (frame_output.h) before the frame is handed on.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <desktop/platform/screen_capture.h>

#include "capture_backends.h"
#include "frame_output.h"
#include "x11_display.h"
#include "x11_screen_format.h"

namespace kelvora::platform {
namespace {

using Clock = std::chrono::steady_clock;

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer(std::unique_ptr<XDisplay> display, const CaptureOptions& options)
      : display_(std::move(display)),
        frame_interval_(std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(options.frame_rate, 1))),
        output_width_(output_width(options.output_height)) {
    Display* d = display_->get();
    int error_base = 0;
    have_damage_ = XDamageQueryExtension(d, &damage_event_base_, &error_base) != 0;
    have_shm_ = XShmQueryExtension(d) != 0;
  }

  ~X11Capturer() override { stop(); }

  runtime::Result<void> start() override {
    if (started_) return {};
    Display* d = display_->get();
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, display_->root(), &attrs)) return runtime::error("cannot read the root window");
    width_ = attrs.width;
    height_ = attrs.height;
    // Size changes of the screen arrive as ConfigureNotify on the root window.
    XSelectInput(d, display_->root(), StructureNotifyMask);
    if (have_damage_) damage_ = XDamageCreate(d, display_->root(), XDamageReportNonEmpty);
    if (std::string err = display_->sync_error(); !err.empty()) {
      release();
      return runtime::error(fmt::format("cannot watch the screen: {}", err));
    }
    if (have_shm_) attach_shared_image();
    started_ = true;
    first_pending_ = true;
    return {};
  }

  NextFrame next_frame(std::chrono::milliseconds wait) override {
    if (!started_) return runtime::error("capture not started");
    const Clock::time_point deadline = Clock::now() + wait;
    if (first_pending_) {
      first_pending_ = false;
      if (have_damage_) clear_damage();
      NextFrame first = grab_as_frame();
      if (auto* frame = std::get_if<ScreenFrame>(&first); frame && !have_damage_) last_frame_ = frame->bgra;
      return first;
    }
    for (;;) {
      if (display_->lost()) return runtime::error("X display connection lost");
      drain_events();
      const bool poll_mode = !have_damage_;
      if (dirty_ || poll_mode) {
        const Clock::time_point due = last_grab_ + frame_interval_;
        if (due > deadline) {
          std::this_thread::sleep_until(deadline);
          return NoFrameYet{};
        }
        std::this_thread::sleep_until(due);
        if (poll_mode) {
          NextFrame next = grab_as_frame();
          auto* frame = std::get_if<ScreenFrame>(&next);
          if (!frame) return next;
          if (frame->bgra != last_frame_) {
            last_frame_ = frame->bgra;
            return next;
          }
          if (Clock::now() >= deadline) return NoFrameYet{};
          continue;
        }
        clear_damage();
        return grab_as_frame();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return NoFrameYet{};
      pollfd fd{ConnectionNumber(display_->get()), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) == 0) {
        if (XPending(display_->get()) == 0) return NoFrameYet{};
      }
    }
  }

  void stop() override {
    if (!started_) return;
    started_ = false;
    release();
  }

 private:
  void release() {
    Display* d = display_->get();
    if (!display_->lost()) {
      if (damage_) XDamageDestroy(d, damage_);
      XSelectInput(d, display_->root(), NoEventMask);
    }
    damage_ = 0;
    detach_shared_image();
    if (!display_->lost()) XSync(d, False);
  }

  void attach_shared_image() {
    Display* d = display_->get();
    const int scr = display_->screen();
    XImage* image = XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap,
                                    nullptr, &shm_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    if (!image) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image);
      return;
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return;
    }
    shm_.shmaddr = image->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    const bool attached = XShmAttach(d, &shm_) != 0 && display_->sync_error().empty();
    // Marked for removal now: the segment goes away once both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      shm_ = {};
      return;
    }
    shm_image_ = image;
  }

  void detach_shared_image() {
    if (!shm_image_) return;
    if (!display_->lost()) {
      XShmDetach(display_->get(), &shm_);
      XSync(display_->get(), False);
    }
    shmdt(shm_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    shm_ = {};
  }

  // Empties the damage record before a read. A notification comes only when the record turns
  // from empty to non-empty, so the ones already sent (among them the one for the whole screen
  // when the record is created) are taken first and dropped: the coming read shows those
  // changes. Every change after the subtraction brings a new notification, which is kept; were
  // it dropped too, its damage would stay in the record and no change would ever be reported
  // again.
  void clear_damage() {
    XSync(display_->get(), False);
    drain_events();
    dirty_ = false;
    XDamageSubtract(display_->get(), damage_, None, None);
    XFlush(display_->get());
  }

  void drain_events() {
    Display* d = display_->get();
    while (!display_->lost() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (have_damage_ && event.type == damage_event_base_ + XDamageNotify) {
        dirty_ = true;
      } else if (event.type == ConfigureNotify && event.xconfigure.window == display_->root()) {
        if (event.xconfigure.width != width_ || event.xconfigure.height != height_) {
          width_ = event.xconfigure.width;
          height_ = event.xconfigure.height;
          const bool had_shm = shm_image_ != nullptr;
          detach_shared_image();
          if (had_shm) attach_shared_image();
          dirty_ = true;
        }
      }
    }
  }

  NextFrame grab_as_frame() {
    last_grab_ = Clock::now();
    Display* d = display_->get();
    if (shm_image_) {
      const bool ok = XShmGetImage(d, display_->root(), shm_image_, 0, 0, AllPlanes) != 0;
      if (ok && display_->sync_error().empty()) return to_frame(*shm_image_);
      // Shared memory stopped working (or the screen just changed size): read without it.
      detach_shared_image();
    }
    XImage* image = XGetImage(d, display_->root(), 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                              AllPlanes, ZPixmap);
    std::string err = display_->sync_error();
    if (!image) return runtime::error(err.empty() ? std::string("cannot read the screen image") : err);
    ScreenFrame frame = to_frame(*image);
    XDestroyImage(image);
    return frame;
  }

  ScreenFrame to_frame(const XImage& image) const {
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    // In LSB-first order the image already is B, G, R, pad in memory and is used where it lies;
    // otherwise its rows are put in that order first.
    if (image.byte_order == LSBFirst)
      return output_frame(reinterpret_cast<const std::uint8_t*>(image.data),
                          static_cast<std::size_t>(image.bytes_per_line), width, height, output_width_);
    std::vector<std::uint8_t> native(width * height * 4);
    copy_bgra_rows(image, native.data());
    return output_frame(native.data(), width * 4, width, height, output_width_);
  }

  std::unique_ptr<XDisplay> display_;
  Clock::duration frame_interval_;
  std::size_t output_width_;
  bool have_damage_ = false;
  bool have_shm_ = false;
  int damage_event_base_ = 0;
  Damage damage_ = 0;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_{};
  int width_ = 0;
  int height_ = 0;
  bool started_ = false;
  bool first_pending_ = false;
  bool dirty_ = false;
  Clock::time_point last_grab_{};
  std::vector<std::uint8_t> last_frame_;  // for change detection without DAMAGE
};

}  // namespace

runtime::Result<std::unique_ptr<ScreenCapturer>> build_x11_capturer(const CaptureOptions& options) {
  if (options.draw_cursor) return runtime::error("drawing the cursor into frames is not supported");
  auto display = XDisplay::open();
  if (!display) return std::move(display).take_error();
  if (std::string err = screen_format_error(display.value()->get()); !err.empty()) return runtime::error(err);
  return std::unique_ptr<ScreenCapturer>(new X11Capturer(std::move(display.value()), options));
}

}  // namespace kelvora::platform
