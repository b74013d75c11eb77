// Senders and receivers on the shaped loopback link: our host (the synthetic gradient screen at
// 720p, the delay-based controller) with our viewer or headless Chromium as the viewer, and two
// Chromium peers as the reference. Used by the tests and by the benchmark; errors are thrown.
// The gradient's keyframes take a few kB; those of the text pattern take about 90 kB at any
// rate, more than the shaped link's queue holds even at 8 Mbit/s, and the loss they cause
// brings the next keyframe request.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <desktop/app/app_state.h>
#include <desktop/host/session/host_media.h>
#include <desktop/viewer/viewer_media.h>
#include <rc-net/session_setup.h>
#include <runtime/runtime.h>

#include "quiet_input_sink.h"
#include "peer_connection_http.h"
#include "peer_connection_process.h"
#include "shaped/chromium_pages.h"
#include "shaped/target_trace.h"

namespace kelvora::shaped {

using namespace std::chrono_literals;

inline constexpr int kInitialTargetKbps = 2500;  // the delay-based controller's start

// Takes samples every 250 ms for `seconds`, timed from `t0`.
inline void record(std::vector<Sample>& out, Clock::time_point t0, double seconds,
                   const std::function<Sample()>& take) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto next = Clock::now(); next < until; next += 250ms) {
    std::this_thread::sleep_until(next);
    Sample s = take();
    s.t = std::chrono::duration<double>(Clock::now() - t0).count();
    out.push_back(s);
  }
}

// Counts what the host's encoder produced; filled on the encode thread, read by the sampler.
class EncoderTally {
 public:
  void add(const EncodedFrameSeen& seen) {
    std::lock_guard lock(mutex_);
    out_.frames += 1;
    if (!seen.packet.empty()) out_.packets += 1;
    out_.bytes += seen.packet.size();
    out_.work_ms += std::chrono::duration<double, std::milli>(seen.encoded - seen.started).count();
  }
  EncoderOutput output() const {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  mutable std::mutex mutex_;
  EncoderOutput out_;
};

// Our host over a real session; the viewer's end of the session is ours when asked for.
class HostRig {
 public:
  HostRig() {
    ::setenv("RC_SYNTH_CAPTURE", "gradient", 1);
    ::unsetenv("RC_CC");
    ::unsetenv("RC_FPS");
    ::unsetenv("RC_IDLE_REFINE");
    auto offered = runtime::block_on(rt_, rc_net::host_offer({}));
    if (!offered) throw std::runtime_error("host offer: " + offered.error());
    host_.emplace(std::move(offered).value());
  }
  ~HostRig() { close(); }
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  const std::string& offer() const { return host_->sdp; }

  // Our viewer answers the offer and runs its media pipeline (decode, statistics to the host).
  std::string answer_with_our_viewer() {
    auto answered = runtime::block_on(rt_, rc_net::viewer_answer({}, host_->sdp));
    if (!answered) throw std::runtime_error("viewer answer: " + answered.error());
    viewer_.emplace(std::move(answered).value());
    ViewerMediaOptions o;
    o.log = [](std::string_view) {};
    o.decode.log = o.log;
    o.diag = false;
    o.decode.diag = false;
    auto started = start_viewer_media(rt_.executor(), viewer_->session, std::move(viewer_->events),
                                      std::make_shared<FrameSlot>(), std::move(o));
    if (!started) throw std::runtime_error("viewer media: " + started.error());
    return viewer_->sdp;
  }

  // Starts the host's media (capture at 720p) and applies the viewer's answer.
  void start(const std::string& answer) {
    res_->store(720);
    HostMediaOptions options;
    options.log = [log = log_](std::string_view line) { log->add(line); };
    options.encode.boost = [](const LogFn&) {};
    options.encode.on_encoded = [tally = tally_](const EncodedFrameSeen& seen) { tally->add(seen); };
    options.input_sink = [] { return testing::quiet_input_sink(); };
    start_host_media(rt_.executor(), gen_, res_, host_->session, std::move(host_->events), std::move(options));
    auto applied = runtime::block_on(rt_, host_->session->apply_answer(answer));
    if (!applied) throw std::runtime_error("apply answer: " + applied.error());
  }

  const HostLog& log() const { return *log_; }
  bool session_closed() const { return host_->session->is_closed(); }
  int target_kbps() const { return log_->target_kbps(); }
  EncoderOutput encoder_output() const { return tally_->output(); }
  rc_net::RxStatsSnapshot our_viewer_stats() const { return viewer_->session->rx_stats_snapshot(); }

  // Closes both ends and waits (bounded) for the host's generation to move on.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (viewer_) (void)runtime::block_on(rt_, viewer_->session->close_session());
    (void)runtime::block_on(rt_, host_->session->close_session());
    for (int i = 0; i < 500 && gen_->load() == 1; ++i) std::this_thread::sleep_for(20ms);
  }

 private:
  // Declared before the sessions: their timers and sockets belong to its io_context, so they must
  // be let go before it is destroyed.
  runtime::Runtime rt_{4};
  std::optional<rc_net::SessionSetup> host_, viewer_;
  std::shared_ptr<HostLog> log_ = std::make_shared<HostLog>(kInitialTargetKbps);
  std::shared_ptr<EncoderTally> tally_ = std::make_shared<EncoderTally>();
  SessionGen gen_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  CaptureRes res_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  bool closed_ = false;
};

// Headless Chromium serving one of the pages above.
class ChromiumRig {
 public:
  explicit ChromiumRig(const char* page) : server_(page) {
    chromium_.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-quic", "--password-store=basic", "--user-data-dir=" + dir_.path() + "/profile",
                     "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                     "--autoplay-policy=no-user-gesture-required", "--use-fake-ui-for-media-stream",
                     "--use-fake-device-for-media-stream", server_.url()},
                    dir_.path() + "/chromium.log");
  }
  ~ChromiumRig() { chromium_.stop(); }

  // The viewer page's answer to `offer`.
  std::string answer(const std::string& offer) {
    server_.put("offer", offer);
    auto text = server_.take("answer", 60s);
    if (!text) throw std::runtime_error("Chromium gave no answer; page log: " + drain_log());
    return *text;
  }

  // Waits for the reference page's "ready".
  void wait_ready() {
    if (!server_.wait_for("log", "ready", 60s)) throw std::runtime_error("the reference page never got ready: " + drain_log());
  }

  // The numbers of the latest "stats" line (kept from the last call when none came since).
  const std::vector<double>& latest_stats() {
    while (auto m = server_.take("log", 0ms)) {
      if (m->rfind("error ", 0) == 0) throw std::runtime_error("page: " + *m);
      if (m->rfind("stats ", 0) != 0) continue;
      std::istringstream in(m->substr(6));
      std::vector<double> values;
      for (double v; in >> v;) values.push_back(v);
      stats_ = std::move(values);
    }
    return stats_;
  }

 private:
  std::string drain_log() {
    std::string all;
    while (auto m = server_.take("log", 0ms)) all += *m + " | ";
    return all;
  }

  rtc::testing::TempDir dir_;
  rtc::testing::MailboxServer server_;
  rtc::testing::ChildProcess chromium_;
  std::vector<double> stats_;
};

// A sample from the Chromium viewer page's numbers: lost, received.
inline Sample viewer_page_sample(const std::vector<double>& v, int target_kbps) {
  Sample s;
  s.target_kbps = target_kbps;
  if (v.size() >= 2) {
    s.lost = static_cast<std::uint64_t>(std::max(v[0], 0.0));
    s.received = static_cast<std::uint64_t>(std::max(v[1], 0.0));
  }
  return s;
}

// A sample from the reference page's numbers: the estimate available to the sender as its
// target, then lost and received.
inline Sample pair_page_sample(const std::vector<double>& v) {
  Sample s;
  if (v.size() >= 4) {
    s.target_kbps = v[0] / 1000.0;
    s.lost = static_cast<std::uint64_t>(std::max(v[2], 0.0));
    s.received = static_cast<std::uint64_t>(std::max(v[3], 0.0));
  }
  return s;
}

}  // namespace kelvora::shaped
