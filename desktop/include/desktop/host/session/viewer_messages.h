// The viewer's messages on the host: a capture-height request changes the shared capture height,
// a statistics report updates ViewerStats, a keyframe request goes to the session and pointer,
// key, wheel and text input go to the input thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <rc-net/input_msg.h>

#include <desktop/app/log.h>
#include <desktop/host/capture/capture.h>
#include <desktop/host/encode/encode_loop_inputs.h>
#include <desktop/host/input/input_channel.h>
#include <desktop/host/input/input_message.h>

namespace kelvora {

// The capture heights the host captures at; a request for any other height is ignored.
bool supported_capture_height(std::uint32_t p);

// Frames per second times ten, rounded half away from zero, saturated to 0 … 2^32 − 1 (not a
// number gives 0).
std::uint32_t fps_x10_from(float fps);

// Stores one statistics report: fps_x10, lost, jb, then link and rtt when present, then seq + 1.
void apply_viewer_stats(ViewerStats& stats, const rc_net::input::Stats& report);

// The input part of a viewer message (pointer, key, wheel, text); none for the others.
std::optional<InputMessage> injected_input(const rc_net::InputMsg& msg);

// Where the viewer's messages go.
struct ViewerMessageTargets {
  CaptureRes capture_res;
  std::shared_ptr<ViewerStats> stats;
  std::function<void()> request_keyframe;
  const InputSender* input = nullptr;
  LogFn log = &log_and_print;
  // The lines of the keyframe and capture-height requests are limited per kind (a viewer that
  // floods requests must not fill the log); `clock` gives their time.
  std::shared_ptr<PeerLineLimit> request_lines = std::make_shared<PeerLineLimit>("[host]");
  std::function<PeerLineLimit::Clock::time_point()> clock = [] { return PeerLineLimit::Clock::now(); };
};

// Acts on one message; false when its input could not be handed on because the input thread is
// gone (the caller stops reading).
bool handle_viewer_message(const rc_net::InputMsg& msg, const ViewerMessageTargets& targets);

// Writes the report of every request line left out; for the end of the session's messages.
void report_left_out_request_lines(const ViewerMessageTargets& targets);

}  // namespace kelvora
