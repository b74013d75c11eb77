// The host end to end with headless Chromium as the viewer: the real screen of a private Xvfb is
// shared through the program's own host commands as the dispatcher runs them, once by a code
// through the rendezvous test server (the page speaks the signalling itself) and once by the
// manual path (offer out, answer pasted back). Chromium must decode the video at the size the
// encode loop chooses for that screen, and its control messages on "rc" must move the X pointer,
// click and type into a window of the test's own. The program's log file must show the encode
// loop's "[capture]" lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rendezvous_fixture/rendezvous_process.h>

#include "connect/connect_test_support.h"
#include "desktop/app/log.h"
#include "desktop/connect/active_session.h"
#include "desktop/startup/dispatcher.h"
#include "e2e/chromium_viewer_page.h"
#include "desktop/host/session/control_texts.h"
#include "e2e/host_page_rig.h"
#include "peer_connection_http.h"
#include "peer_connection_process.h"
#include "platform/x_server.h"
#include "test_env.h"
// Xlib's macros last, after every header that could trip over them.
#include "e2e/screen_painter.h"
#include "platform/input_watcher.h"

#include <X11/keysym.h>

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using rendezvous_fixture::RendezvousProcess;
using shell::Reply;
using Clock = std::chrono::steady_clock;

// The program's log file, opened once for this test process as the program opens it: every test
// reads what was appended after its own start.
class ProcessLog : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    env_.emplace();
    env_->set("RC_LOG_FILE", (dir_->path() / "kelvora.log").string());
    init_log();
  }
  void TearDown() override {
    env_.reset();
    dir_.reset();
  }
  static std::filesystem::path path() { return log_path(); }
  static std::uintmax_t size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path(), ec);
    return ec ? 0 : n;
  }
  // The lines appended since `from` bytes.
  static std::vector<std::string> lines_since(std::uintmax_t from) {
    std::ifstream in(path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::optional<testing::TempDir> dir_;
  std::optional<testing::ScopedEnv> env_;
};

[[maybe_unused]] const auto* const kProcessLog = ::testing::AddGlobalTestEnvironment(new ProcessLog);

struct ScreenSize {
  int width;
  int height;
};

class HostWithChromiumViewer : public ::testing::Test {
 protected:
  // The screen, and the size the host's encode loop encodes it at (it asks for 1080 lines unless
  // the viewer asks otherwise, and narrows wider pictures).
  void start(ScreenSize screen, ScreenSize encoded) {
    screen_ = screen;
    encoded_ = encoded;
    env_.unset("RC_SYNTH_CAPTURE").unset("RC_FPS").unset("RC_CC").unset("RC_CPU_USED").unset("RC_IDLE_REFINE");
    env_.unset("RC_MAX_Q").unset("RC_FORCE_RELAY").unset("RC_PLAYOUT_DELAY").unset("RC_RELAY_CAP");
    x_server_ = std::make_unique<testing::PrivateXServer>(
        std::vector<std::string>{},
        std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24");
    if (!x_server_->ok()) GTEST_SKIP() << x_server_->skip_reason();
    painter_ = std::make_unique<testing::ScreenPainter>(screen.width, screen.height / 2);
    // The window that gets the clicks and the typing: in the lower half, where nothing is painted.
    watcher_at_ = {200, screen.height / 2 + 100};
    watcher_ = std::make_unique<testing::InputWatcher>(watcher_at_.width, watcher_at_.height, kWatcherWidth,
                                                       kWatcherHeight);
    log_from_ = ProcessLog::size();
    viewer_.start(dir_.path());
  }

  void TearDown() override {
    if (x_server_ && x_server_->ok()) {
      runtime::block_on(rt_, net_stop(app_));
      // The media stop at their next tick; only then does their X server go.
      (void)wait_log("] [capture] stopped (gen ", 30s);
    }
    viewer_.stop();
    watcher_.reset();
    painter_.reset();
    x_server_.reset();
  }

  // Invokes a command as the page does; the reply comes when its task ends.
  std::future<Reply> invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return testing::invoke_command(dispatch_, name, std::move(args));
  }
  static std::string text_of(std::future<Reply>& reply, std::chrono::seconds limit = 150s) {
    return testing::reply_text(reply, limit);
  }

  // The first line of the page's log that satisfies `accept`, among the lines seen so far or
  // those still to come within `limit`.
  std::optional<std::string> wait_page(const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds limit) {
    return viewer_.wait_line(accept, limit);
  }
  std::optional<std::string> wait_page(const std::string& prefix, std::chrono::milliseconds limit = 90s) {
    return wait_page([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  }
  std::string page_log() const { return viewer_.log(); }

  // The first line of this test's part of the program's log that contains `needle`.
  std::optional<std::string> wait_log(const std::string& needle, std::chrono::milliseconds limit,
                                      const std::string& also = "") {
    const auto until = Clock::now() + limit;
    for (;;) {
      for (const auto& l : ProcessLog::lines_since(log_from_))
        if (l.find(needle) != std::string::npos && l.find(also) != std::string::npos) return l;
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Chromium decodes the host's video, at the size the encode loop chose.
  void expect_video() {
    std::optional<std::string> decoding = wait_page([](const std::string& l) {
      unsigned frames = 0, w = 0, h = 0;
      return std::sscanf(l.c_str(), "video %u %ux%u", &frames, &w, &h) == 3 && frames > 0 && w > 0;
    }, 120s);
    ASSERT_TRUE(decoding) << "Chromium decoded nothing; page log:\n" << page_log();
    unsigned frames = 0, w = 0, h = 0;
    std::sscanf(decoding->c_str(), "video %u %ux%u", &frames, &w, &h);
    EXPECT_EQ(w, static_cast<unsigned>(encoded_.width)) << *decoding;
    EXPECT_EQ(h, static_cast<unsigned>(encoded_.height)) << *decoding;
  }

  // Sends one control message on "rc" through the page.
  void send(const nlohmann::json& message) { viewer_.page().put("send", message.dump()); }
  void send_mouse(double x, double y, const char* kind) {
    send({{"t", "m"}, {"x", x}, {"y", y}, {"kind", kind}, {"button", "left"}});
  }

  // The pointer goes where the viewer put it, as a share of the screen.
  void expect_pointer_at(double x, double y) {
    const int px = static_cast<int>(std::lround(x * screen_.width));
    const int py = static_cast<int>(std::lround(y * screen_.height));
    std::pair<int, int> at;
    const auto until = Clock::now() + 60s;
    do {
      at = testing::pointer_position();
      if (std::abs(at.first - px) <= 1 && std::abs(at.second - py) <= 1) break;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
    EXPECT_NEAR(at.first, px, 1) << "pointer x; page log:\n" << page_log();
    EXPECT_NEAR(at.second, py, 1) << "pointer y";
  }

  bool wait_events(int type, std::size_t count, std::chrono::seconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (watcher_->events_of(type).size() < count) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The encode loop's statistics line names the size it encodes.
  void expect_capture_lines() {
    const std::string size = "size=" + std::to_string(encoded_.width) + "x" + std::to_string(encoded_.height);
    EXPECT_TRUE(wait_log("] [capture] pulled=", 90s, size)) << "no statistics line with " << size;
  }

  static constexpr unsigned kWatcherWidth = 400;
  static constexpr unsigned kWatcherHeight = 200;

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  runtime::Runtime rt_{4};
  std::shared_ptr<App> app_ = std::make_shared<App>();
  Dispatcher dispatch_{app_, nullptr, rt_.executor()};
  testing::ChromiumViewer viewer_;
  std::unique_ptr<testing::PrivateXServer> x_server_;
  std::unique_ptr<testing::ScreenPainter> painter_;
  std::unique_ptr<testing::InputWatcher> watcher_;
  std::uintmax_t log_from_ = 0;
  ScreenSize screen_{};
  ScreenSize encoded_{};
  ScreenSize watcher_at_{};  // the test window's top left corner
};

TEST_F(HostWithChromiumViewer, SharedByCodeChromiumWatchesAndControls) {
  // Wider than 1080 lines need: the loop narrows it by three quarters.
  start({2560, 1440}, {1920, 1080});
  if (IsSkipped()) return;
  RendezvousProcess server;
  env_.set("RC_SIGNAL_URL", server.url());
  const std::string code = "E2E8KV";

  auto reply = invoke("host_start_signal", {{"code", code}});
  ASSERT_TRUE(server.wait_for_line(R"(1 text {"type":"hello","role":"host","code":"E2E8KV"})", 60s));
  viewer_.page().put("task", nlohmann::json{{"signal", server.url()}, {"code", code}}.dump());
  // The page's own signalling, as the server heard it.
  EXPECT_TRUE(server.wait_for_line(R"(2 text {"type":"hello","role":"viewer","code":"E2E8KV"})", 60s));
  EXPECT_TRUE(server.wait_for_line(R"(2 text {"type":"answer","sdp":")", 120s)) << page_log();
  ASSERT_EQ(text_of(reply), "null") << page_log();
  EXPECT_NE(current_session(*app_), nullptr);
  EXPECT_EQ(app_->session_gen->load(), 1u);

  ASSERT_TRUE(wait_page("open rc")) << page_log();
  ASSERT_NO_FATAL_FAILURE(expect_video());
  // The X display plays the viewer's input: the hello is the plain one, without "ctl".
  const auto hello = wait_page(R"(host {"t":"hi",)");
  ASSERT_TRUE(hello) << "the host's hello; page log:\n" << page_log();
  EXPECT_EQ(*hello, "host " + hello_text()) << "the hello of a host that plays input";

  // The pointer, a click in the test window, two keys and typed text.
  send_mouse(0.25, 0.5, "move");
  expect_pointer_at(0.25, 0.5);
  const int click_x = watcher_at_.width + kWatcherWidth / 2, click_y = watcher_at_.height + kWatcherHeight / 2;
  const double cx = click_x / 2560.0, cy = click_y / 1440.0;
  send_mouse(cx, cy, "down");
  send_mouse(cx, cy, "up");
  for (const int code_h_i : {4, 34}) {
    send({{"t", "k"}, {"code", code_h_i}, {"down", true}});
    send({{"t", "k"}, {"code", code_h_i}, {"down", false}});
  }
  send({{"t", "u"}, {"s", "\xC3\xA9\xE2\x9C\x93"}});  // é and ✓
  ASSERT_TRUE(wait_events(ButtonRelease, 1)) << page_log();
  const auto presses = watcher_->events_of(ButtonPress);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].detail, 1u);
  EXPECT_NEAR(presses[0].x_root, click_x, 1);
  EXPECT_NEAR(presses[0].y_root, click_y, 1);
  ASSERT_TRUE(wait_events(KeyRelease, 4)) << page_log();
  std::vector<KeySym> typed;
  for (const auto& r : watcher_->events_of(KeyPress)) typed.push_back(r.keysym);
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_h, XK_i, XK_eacute, 0x1002713}));

  expect_capture_lines();
  runtime::block_on(rt_, net_stop(app_));
  EXPECT_TRUE(wait_log("] [capture] stopped (gen 1)", 60s)) << "the encode loop's stop line";
}

TEST_F(HostWithChromiumViewer, SharedByHandChromiumAnswersWatchesAndMovesThePointer) {
  // Narrow enough for 1080 lines: encoded as it is.
  start({1600, 900}, {1600, 900});
  if (IsSkipped()) return;
  auto offered = invoke("host_start");
  const std::string offer_json = text_of(offered);
  ASSERT_TRUE(offer_json.starts_with("\"v=0")) << offer_json;
  EXPECT_EQ(app_->session_gen->load(), 1u) << "the media start with the offer";
  viewer_.page().put("task", nlohmann::json{{"offer", nlohmann::json::parse(offer_json).get<std::string>()}}.dump());
  auto answer = viewer_.page().take("answer", 120s);
  ASSERT_TRUE(answer) << "Chromium gave no answer; page log:\n" << page_log();

  auto finished = invoke("host_finish", {{"answer", *answer}});
  ASSERT_EQ(text_of(finished), "null");
  ASSERT_TRUE(wait_page("open rc")) << page_log();
  ASSERT_NO_FATAL_FAILURE(expect_video());

  send_mouse(0.75, 0.125, "move");
  expect_pointer_at(0.75, 0.125);

  expect_capture_lines();
}

}  // namespace
}  // namespace kelvora
