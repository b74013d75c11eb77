// What the host does with each message of the viewer.
#include "desktop/host/session/viewer_messages.h"

#include <cmath>

#include <fmt/format.h>

namespace kelvora {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::string_view kKeyframeRequests = "the viewer's keyframe requests";
constexpr std::string_view kCaptureRequests = "the viewer's capture-height requests";

// Reports what the request lines' limit left out in seconds that are over.
void report_request_lines_due(const ViewerMessageTargets& targets, PeerLineLimit::Clock::time_point now) {
  for (const std::string& report : targets.request_lines->reports(now)) targets.log(report);
}

// Whether the lines of one request of this kind are written.
bool request_lines_allowed(const ViewerMessageTargets& targets, std::string_view kind) {
  const auto now = targets.clock();
  report_request_lines_due(targets, now);
  return targets.request_lines->admit(kind, now);
}

}  // namespace

bool supported_capture_height(std::uint32_t p) { return p == 720 || p == 1080 || p == 1440; }

std::uint32_t fps_x10_from(float fps) {
  const double x = std::round(static_cast<double>(fps) * 10.0);  // halves away from zero
  if (!(x > 0)) return 0;                                          // negative, zero or not a number
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

void apply_viewer_stats(ViewerStats& stats, const rc_net::input::Stats& report) {
  stats.fps_x10.store(fps_x10_from(report.fps));
  stats.lost.store(report.lost);
  stats.jb.store(report.jb);
  if (report.rl) stats.link.store(*report.rl == 1 ? 2 : 1);
  if (report.rtt) stats.rtt.store(*report.rtt);
  stats.seq.fetch_add(1);  // last: a reader that sees it move finds the report's fields in place
}

std::optional<InputMessage> injected_input(const rc_net::InputMsg& msg) {
  return std::visit(
      Overload{
          [](const rc_net::input::Mouse& m) -> std::optional<InputMessage> {
            return MouseInput{m.x, m.y, m.kind, m.button};
          },
          [](const rc_net::input::Key& k) -> std::optional<InputMessage> { return KeyInput{k.code, k.down}; },
          [](const rc_net::input::Scroll& s) -> std::optional<InputMessage> { return ScrollInput{s.dx, s.dy}; },
          [](const rc_net::input::Text& t) -> std::optional<InputMessage> { return TextInput{t.s}; },
          [](const auto&) -> std::optional<InputMessage> { return std::nullopt; },
      },
      msg);
}

bool handle_viewer_message(const rc_net::InputMsg& msg, const ViewerMessageTargets& targets) {
  if (const auto* res = std::get_if<rc_net::input::SetRes>(&msg)) {
    const bool logged = request_lines_allowed(targets, kCaptureRequests);
    if (logged) targets.log(fmt::format("[host] viewer requested {}p capture", res->p));
    // Only the heights the capture and the rate control know; anything else would start a
    // capture run at a size nothing is made for.
    if (supported_capture_height(res->p)) {
      targets.capture_res->exchange(res->p);
    } else if (logged) {
      targets.log(fmt::format("[host] capture height {}p not supported (720, 1080 or 1440) - ignored", res->p));
    }
    return true;
  }
  if (const auto* report = std::get_if<rc_net::input::Stats>(&msg)) {
    apply_viewer_stats(*targets.stats, *report);
    report_request_lines_due(targets, targets.clock());  // statistics come every two seconds
    return true;
  }
  if (std::holds_alternative<rc_net::input::Kf>(msg)) {
    if (request_lines_allowed(targets, kKeyframeRequests))
      targets.log("[host] viewer requested a keyframe (video-stall self-heal)");
    if (targets.request_keyframe) targets.request_keyframe();
    return true;
  }
  if (std::optional<InputMessage> input = injected_input(msg)) {
    if (targets.input == nullptr) return false;
    const InputQueued queued = targets.input->push(std::move(*input));
    if (queued == InputQueued::dropped_full) {
      // One line per run of drops: a flood is not answered by a flood of lines.
      targets.log("[host] input queue full - dropping the viewer's input until it drains");
    }
    return queued != InputQueued::closed;
  }
  return true;
}

void report_left_out_request_lines(const ViewerMessageTargets& targets) {
  for (const std::string& report : targets.request_lines->final_reports()) targets.log(report);
}

}  // namespace kelvora
