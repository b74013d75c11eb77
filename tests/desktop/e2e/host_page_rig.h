#pragma once
// What the host's end-to-end tests share: the program's commands invoked as the page does, and
// headless Chromium running the viewer page (chromium_viewer_page.h) with the lines of its log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/host/session/host_supervisor.h"
#include "desktop/startup/dispatcher.h"
#include "e2e/chromium_viewer_page.h"
#include "peer_connection_http.h"
#include "peer_connection_process.h"

namespace kelvora::testing {

// Invokes a command as the page does; the reply comes when its task ends.
inline std::future<shell::Reply> invoke_command(Dispatcher& dispatch, const std::string& name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto reply = promise->get_future();
  shell::Invocation inv{name, std::move(args), false, "main",
                        shell::Responder(name, [promise](shell::Reply r) { promise->set_value(std::move(r)); }), {}};
  EXPECT_TRUE(dispatch(inv)) << name << " is routed";
  return reply;
}

// The reply's text ("error: " and the text for an error), or "(no reply)" within `limit`.
inline std::string reply_text(std::future<shell::Reply>& reply, std::chrono::seconds limit) {
  if (reply.wait_for(limit) != std::future_status::ready) return "(no reply)";
  shell::Reply r = reply.get();
  return r.kind == shell::Reply::Kind::error ? "error: " + r.text : r.text;
}

// Headless Chromium showing the viewer page; every line the page logs is kept.
class ChromiumViewer {
 public:
  // Its profile and its output go into `dir`.
  void start(const std::filesystem::path& dir) {
    chromium_.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-quic", "--password-store=basic", "--user-data-dir=" + (dir / "profile").string(),
                     "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                     "--autoplay-policy=no-user-gesture-required", page_.url()},
                    (dir / "chromium.log").string());
  }
  void stop() { chromium_.stop(); }
  rtc::testing::MailboxServer& page() { return page_; }

  // The first line of the page's log that `accept` takes, among those seen so far or those still
  // to come within `limit`; a line telling that the page failed fails the test.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds limit) {
    for (const auto& l : lines_)
      if (accept(l)) return l;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = page_.take("log", std::chrono::milliseconds(500));
      if (!line) continue;
      lines_.push_back(*line);
      if (line->starts_with("error ")) ADD_FAILURE() << "the page failed: " << *line;
      if (accept(*line)) return line;
    }
    return std::nullopt;
  }
  std::string log() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  rtc::testing::MailboxServer page_{kChromiumViewerPage};
  rtc::testing::ChildProcess chromium_;
  std::vector<std::string> lines_;
};

}  // namespace kelvora::testing
