// A device made available for control against the rendezvous test server, with its page
// events and log lines collected: what the presence and own-device tests share.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include <desktop/account/presence.h>
#include <desktop/connect/active_session.h>
#include <rendezvous_fixture/rendezvous_process.h>
#include <runtime/runtime.h>

#include "quiet_input_sink.h"
#include "capture_test_run.h"
#include "host/shared_log.h"
#include "test_env.h"

namespace kelvora::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The account "acct" with this machine ("alice's PC", the name its user gives it) and a laptop.
inline const char* const kDevices = R"({
  "sessions": {"tok-a": "acct"},
  "devices": [{"id": "dev-pc", "name": "alice's PC", "account": "acct", "totp": "123456", "ticket": "tk-1"},
              {"id": "dev-lap", "name": "Laptop", "account": "acct", "totp": "654321"}],
  "tickets": {"tk-1": "dev-pc"}})";

inline rendezvous_fixture::ServerConfig with_devices() {
  rendezvous_fixture::ServerConfig config;
  config.devices_json = kDevices;
  return config;
}

class PresenceRig {
 public:
  explicit PresenceRig(rendezvous_fixture::ServerConfig config) : server(std::move(config)) {
    env.set("RC_SIGNAL_URL", server.url())
        .set("LOCALAPPDATA", dir.path().string())
        .set("USER", "alice")
        .unset("USERNAME")
        .set("RC_SYNTH_CAPTURE", "text")
        .unset("RC_PEERGONE_VERIFY");
    app->capture_res->store(720);  // the smaller picture keeps the media cheap
    app->auth.lock()->session = "tok-a";
  }
  ~PresenceRig() {
    runtime::block_on(rt, presence_stop(app));
    app->session_gen->fetch_add(1);  // the host media of a session still running stop
    // The session's peer connection must go while the runtime that owns its timers still runs.
    runtime::block_on(rt, net_stop(app));
    std::this_thread::sleep_for(200ms);
  }

  PresenceOptions options() {
    PresenceOptions o;
    o.log = shared_log(log);
    o.timings.backoff_unit = 25ms;
    o.timings.keepalive = 300ms;
    o.supervisor.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex);
      emitted.push_back(std::string(event) + " " + payload);
    };
    o.supervisor.log = shared_log(log);
    o.supervisor.executor = rt.executor();
    o.supervisor.verify_wait = 1s;
    o.supervisor.media_options = [this] {
      HostMediaOptions m;
      m.log = shared_log(log);
      m.encode.boost = [](const LogFn&) {};
      m.input_sink = [] { return testing::quiet_input_sink(); };
      return m;
    };
    return o;
  }

  runtime::Result<void> go() { return runtime::block_on(rt, go_available(app, options())); }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return emitted;
  }
  bool has_line(std::string_view line) {
    const auto lines = log->copy();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> lines_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : log->copy())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::size_t server_lines_with(std::string_view needle) {
    const auto lines = server.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }

  ScopedEnv env;
  TempDir dir;
  rendezvous_fixture::RendezvousProcess server;
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::shared_ptr<App> app = std::make_shared<App>();
  std::mutex mutex;
  std::vector<std::string> emitted;
  runtime::Runtime rt{4};
};

}  // namespace kelvora::testing
