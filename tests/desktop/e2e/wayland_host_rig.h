#pragma once
// What the host's end-to-end tests in a Wayland session share (tests/fixtures/wayland): the host's
// App and its commands as the dispatcher runs them, the rendezvous test server, headless Chromium
// as a viewer, a second App as our own viewer, and the host's page events and log lines kept.
// Outside the desktop the tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <rendezvous_fixture/rendezvous_process.h>

#include "connect/connect_test_support.h"
#include "desktop/connect/active_session.h"
#include "desktop/connect/host_start_signal.h"
#include "desktop/startup/dispatcher.h"
#include "e2e/host_page_rig.h"
#include "host/shared_log.h"
#include "page_events.h"
#include "platform/wayland_desktop.h"
#include "test_env.h"

namespace kelvora::testing {

using namespace std::chrono_literals;

// Which desktop a group of tests needs: the headless GNOME session, or the fake portal alone.
enum class WaylandDesktop { gnome, fake_portal };

// Empty inside that desktop, else why the test cannot run.
inline std::string wayland_desktop_missing(WaylandDesktop desktop) {
  if (desktop == WaylandDesktop::gnome) return wayland_desktop_missing();
  if (std::getenv("KELVORA_WAYLAND_FAKE_PORTAL")) return {};
  return "KELVORA_WAYLAND_FAKE_PORTAL is not set: this test runs inside tests/fixtures/wayland/wayland-session "
         "--fake-portal (ctest -R Wayland)";
}

class WaylandHostRig : public ::testing::Test {
 protected:
  explicit WaylandHostRig(WaylandDesktop desktop = WaylandDesktop::gnome) : desktop_(desktop) {}

  void SetUp() override {
    if (const std::string missing = wayland_desktop_missing(desktop_); !missing.empty()) GTEST_SKIP() << missing;
    env_.unset("RC_SYNTH_CAPTURE").unset("RC_FPS").unset("RC_CC").unset("RC_IDLE_REFINE").unset("RC_FORCE_RELAY");
    env_.set("LOCALAPPDATA", dir_.path().string());
    env_.set("RC_SIGNAL_URL", server_.url());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    runtime::block_on(rt_, net_stop(viewer_));
    runtime::block_on(rt_, net_stop(app_));
    viewer_page_.stop();
  }

  void start_chromium() { viewer_page_.start(dir_.path()); }
  // The Chromium viewer joins `code` through the rendezvous server.
  void chromium_joins(const std::string& code) {
    start_chromium();
    viewer_page_.page().put("task", nlohmann::json{{"signal", server_.url()}, {"code", code}}.dump());
  }
  std::future<shell::Reply> invoke(const std::string& name, nlohmann::json args) {
    return invoke_command(dispatch_, name, std::move(args));
  }
  static std::string text_of(std::future<shell::Reply>& reply, std::chrono::seconds limit = 180s) {
    return reply_text(reply, limit);
  }
  std::optional<std::string> wait_page(const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds limit = 90s) {
    return viewer_page_.wait_line(accept, limit);
  }
  std::string page_log() const { return viewer_page_.log(); }
  void send(const nlohmann::json& message) { viewer_page_.page().put("send", message.dump()); }

  // "Share my screen" as the page's command runs it, with the page's events in `events_` and the
  // host media's lines in `host_log_`; its outcome is "ok" once a viewer has come.
  Started share(const std::string& code) {
    HostMediaOptions options;
    options.log = shared_log(host_log_);
    return Started(rt_, host_start_signal(app_, rt_.executor(), code, std::move(options), rc_net::kRendezvousWait,
                                          recording(events_)));
  }
  // Whether the rendezvous server has seen its first socket (the host's) end, closed or cut.
  bool first_socket_ended(std::chrono::milliseconds limit = 30s) {
    return eventually([&] {
      for (const auto& line : server_.lines())
        if (line.starts_with("1 close") || line.starts_with("1 gone")) return true;
      return false;
    }, limit);
  }
  bool host_logged(const std::string& prefix) const {
    for (const auto& line : host_log_->copy())
      if (line.starts_with(prefix)) return true;
    return false;
  }
  std::string host_log() const {
    std::string all;
    for (const auto& line : host_log_->copy()) all += line + "\n";
    return all;
  }

  WaylandDesktop desktop_;
  ScopedEnv env_;
  TempDir dir_;
  rendezvous_fixture::RendezvousProcess server_;
  runtime::Runtime rt_{4};
  std::shared_ptr<App> app_ = std::make_shared<App>();
  Dispatcher dispatch_{app_, nullptr, rt_.executor()};
  std::shared_ptr<App> viewer_ = std::make_shared<App>();
  Dispatcher viewer_dispatch_{viewer_, nullptr, rt_.executor()};
  ChromiumViewer viewer_page_;
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>();
  std::shared_ptr<LogLines> host_log_ = std::make_shared<LogLines>();
};

}  // namespace kelvora::testing
