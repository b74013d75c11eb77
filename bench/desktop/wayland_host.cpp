// The host's share of a Wayland session over time, in the headless desktop of
// tests/fixtures/wayland/wayland-session: what one consented portal session costs while a moving
// 1280x720 screen is shared, and whether hosting session after hosting session leaves anything
// behind.
//
//   bench_desktop_wayland_host [seconds per phase, 10] [sessions, 20]
//
// Run inside the fixture, which starts the desktop and sets what this needs (see bench/README.md):
//   tests/fixtures/wayland/wayland-session --reach . --reach build -- \
//     env KELVORA_WAYLAND_TEST_WINDOW=... KELVORA_ANSWER_DIALOG=... build/bench/desktop/bench_desktop_wayland_host
//
// Phases, each measured over the given seconds with the test window moving a square every frame:
//  1. consented, no capture run reading (a host waiting for its viewer, or between capture runs);
//  2. one capture run reading at the capture rate, its frames scaled and delivered as the capture
//     thread takes them.
// For each: this process's CPU time as a share of one core, the pictures the portal session
// copied out of the stream a second (its frame numbers) and the frames the run delivered.
// Then the sessions: each one a consent (the dialog answered by the tests' stand-in, or restored),
// a capture run of two seconds, the input player with one move, and the close; after each, this
// process's open descriptors, threads and resident memory.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <desktop/host/capture/screen_consent.h>
#include <desktop/host/input/input_injector.h>
#include <desktop/platform/desktop_session.h>
#include <desktop/platform/portal_session.h>
#include <desktop/platform/screen_capture.h>
#include <desktop/platform/xtest_input.h>
#include <runtime/runtime.h>

#include "platform/wayland_desktop.h"
#include "proc_stats.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelvora;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// What this process holds, once the allocator has given back what it holds free, so that a row
// shows what is still in use rather than where the heap's arenas happen to stand.
bench::ProcStats held_now() {
  malloc_trim(0);
  return bench::proc_stats(getpid()).value_or(bench::ProcStats{});
}

// The number of the newest picture the portal session copied so far.
std::uint64_t pictures(const platform::PortalSession& portal) {
  const platform::PortalNext next = portal.wait_frame(0, Clock::now());
  if (const auto* arrived = std::get_if<platform::PortalFrameArrived>(&next)) return arrived->number;
  return 0;
}

struct Phase {
  double cpu_share = 0;   // of one core
  double copied = 0;      // pictures a second
  double delivered = 0;   // frames a second
};

// `work` runs for `seconds` (it returns the frames it delivered); the CPU and pictures meanwhile.
template <class Work>
Phase measure(const platform::PortalSession& portal, int seconds, Work work) {
  const std::uint64_t pictures_from = pictures(portal);
  const double cpu_from = cpu_seconds();
  const auto from = Clock::now();
  const std::uint64_t delivered = work(from + std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - from).count();
  return {(cpu_seconds() - cpu_from) / wall, static_cast<double>(pictures(portal) - pictures_from) / wall,
          static_cast<double>(delivered) / wall};
}

std::uint64_t capture_until(platform::ScreenCapturer& capturer, Clock::time_point until) {
  std::uint64_t frames = 0;
  while (Clock::now() < until)
    if (std::holds_alternative<platform::ScreenFrame>(capturer.next_frame(100ms))) ++frames;
  return frames;
}

std::optional<ScreenConsent> consent(runtime::Runtime& rt, const std::filesystem::path& dir) {
  // The dialog of the first session is answered; later ones may be restored without it.
  kelvora::testing::DialogAnswer person("allow", dir, 20s);
  ScreenConsentOptions options;
  options.answer_limit = 60s;
  options.log = [](std::string_view) {};
  runtime::Result<ScreenConsent> given = runtime::block_on(rt, ask_screen_consent(platform::probe_desktop(), options));
  if (!given) {
    std::fprintf(stderr, "no consent: %s\n%s", given.error().c_str(), person.output().c_str());
    return std::nullopt;
  }
  return std::move(*given);
}

// Closes the consent's portal session and waits (bounded) for its end and its thread's teardown.
void close_and_settle(std::optional<ScreenConsent>& given) {
  std::shared_ptr<platform::PortalSession> portal = given->portal();
  given.reset();
  for (int wait = 0; wait < 100 && !portal->ended(); ++wait) std::this_thread::sleep_for(50ms);
  portal.reset();
  std::this_thread::sleep_for(1s);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 20;
  if (const std::string missing = kelvora::testing::wayland_desktop_missing(); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  char scratch[] = "/tmp/kelvora-bench-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  const std::filesystem::path dir = scratch;
  setenv("LOCALAPPDATA", scratch, 1);  // the portal's restore token goes here
  unsetenv("RC_SYNTH_CAPTURE");

  kelvora::testing::WaylandTestWindow window(dir);
  if (!window.wait_ready()) {
    std::fprintf(stderr, "the test window did not come up\n%s", window.log().c_str());
    return 1;
  }
  window.toggle_animation();  // a square moving every frame
  runtime::Runtime rt{2};

  {
    std::optional<ScreenConsent> given = consent(rt, dir);
    if (!given) return 1;
    const auto& portal = *given->portal();
    std::this_thread::sleep_for(2s);  // the dialog's going and the first pictures settle
    const Phase waiting = measure(portal, seconds, [](Clock::time_point until) {
      std::this_thread::sleep_until(until);
      return std::uint64_t{0};
    });
    auto built = platform::build_screen_capturer({30, false, 1080}, given->screen());
    if (!built || !(*built)->start()) {
      std::fprintf(stderr, "no capture run\n");
      return 1;
    }
    const Phase reading = measure(portal, seconds, [&](Clock::time_point until) { return capture_until(**built, until); });
    (*built)->stop();
    built->reset();
    close_and_settle(given);
    std::printf("| phase | CPU of one core | pictures copied / s | frames delivered / s |\n|---|---|---|---|\n");
    std::printf("| consented, no capture run | %.1f %% | %.1f | – |\n", waiting.cpu_share * 100, waiting.copied);
    std::printf("| one capture run at 30 fps | %.1f %% | %.1f | %.1f |\n", reading.cpu_share * 100, reading.copied,
                reading.delivered);
  }

  std::printf("\n| session | descriptors | threads | resident kB |\n|---|---|---|---|\n");
  const bench::ProcStats first = held_now();
  std::printf("| 0, the phases above | %d | %d | %ld |\n", first.fds, first.threads, first.rss_kb);
  for (int i = 1; i <= sessions; ++i) {
    std::optional<ScreenConsent> given = consent(rt, dir);
    if (!given) return 1;
    if (auto built = platform::build_screen_capturer({30, false, 1080}, given->screen()); built && (*built)->start()) {
      capture_until(**built, Clock::now() + 2s);
      (*built)->stop();
    }
    if (auto sink = platform::open_input_sink(given->screen())) {
      InputInjector injector(**sink);
      injector.inject_input(MouseInput{0.5, 0.5, "move", "left"});
    }
    close_and_settle(given);
    const bench::ProcStats now = held_now();
    std::printf("| %d | %d | %d | %ld |\n", i, now.fds, now.threads, now.rss_kb);
    std::fflush(stdout);
  }
  window.toggle_animation();
  std::filesystem::remove_all(dir);
  return 0;
}
