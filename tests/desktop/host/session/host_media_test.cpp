// A host session's media end to end inside the process: the synthetic screen through the real
// encode loop, video-send, control-text and viewer-message tasks and the input thread, over a
// session the test opens and closes, with the viewer's messages on a real event queue.
#include <desktop/host/session/host_media.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <rc-codec/vp8_decoder.h>
#include <runtime/runtime.h>

#include "capture_test_run.h"
#include "host/session/fake_host_link.h"
#include "host/shared_log.h"
#include "test_env.h"
#include "wait_until.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using testing::count_prefix;
using testing::FakeHostLink;

class RecordingSink : public InputSink {
 public:
  explicit RecordingSink(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  void send(const InputRecord&) override { count_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// One host session: its fake transport, its event queue and the shared counters.
struct HostRig {
  HostRig() {
    env.set("RC_SYNTH_CAPTURE", "text").unset("RC_FPS").unset("RC_CC").unset("RC_IDLE_REFINE");
  }
  // `plays_input` false: the session has no player, as where the desktop allowed the picture only.
  std::uint64_t start(const std::shared_ptr<FakeHostLink>& link, std::optional<rc_net::PeerEventSender>& events,
                      bool plays_input = true, std::function<void(bool)> control_known = {}) {
    auto [tx, rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
    events.emplace(std::move(tx));
    HostMediaOptions options;
    options.log = testing::shared_log(log);
    options.encode.boost = [](const LogFn&) {};
    options.encode.diag = false;
    options.video.diag = false;
    options.on_control_known = std::move(control_known);
    options.input_sink = [count = input_records, plays_input]() -> std::unique_ptr<InputSink> {
      if (!plays_input) return nullptr;
      return std::make_unique<RecordingSink>(count);
    };
    return start_host_media(rt.executor(), gen, res, HostMediaSession{link, twcc, keyframe, {}}, std::move(rx),
                            std::move(options));
  }
  void send_event(rc_net::PeerEventSender& events, rc_net::InputMsg msg) {
    rc_net::PeerEvent event = rc_net::peer_event::Input{std::move(msg)};
    ASSERT_FALSE(runtime::block_on(rt, events.send(std::move(event))).has_value());
  }
  ~HostRig() {
    gen->fetch_add(1);
    std::this_thread::sleep_for(300ms);  // the detached threads see the generation and end
  }

  testing::ScopedEnv env;
  SessionGen gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  CaptureRes res = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<rc_net::TwccFeedback> twcc = std::make_shared<rc_net::TwccFeedback>();
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::shared_ptr<std::atomic<int>> input_records = std::make_shared<std::atomic<int>>(0);
  runtime::Runtime rt{2};  // last: its tasks go before what they log to
};

TEST(HostMedia, ASessionSharesTheScreenTakesTheViewersMessagesAndEndsWithItsTransport) {
  HostRig rig;
  auto link = std::make_shared<FakeHostLink>();
  std::optional<rc_net::PeerEventSender> events;
  EXPECT_EQ(rig.start(link, events), 1u);
  EXPECT_EQ(rig.gen->load(), 1u);

  // Frames wait (two at most) until the data channel opens, then flow, after the hello.
  ASSERT_TRUE(wait_until([&] { return count_prefix(rig.log->copy(), "[host] video send backlog: 1 ") == 1; }));
  link->set_open();
  // Ten encoded 1080p frames take seconds in an instrumented build on a busy machine.
  ASSERT_TRUE(wait_until([&] { return link->videos().size() >= 10; }, 120s));
  ASSERT_FALSE(link->texts().empty());
  EXPECT_EQ(link->texts()[0], hello_text());

  // The viewer's messages: a height the host does not capture at, then 720, a report, a keyframe
  // request and a key press.
  rig.send_event(*events, rc_net::input::SetRes{900});
  rig.send_event(*events, rc_net::input::SetRes{720});
  rig.send_event(*events, rc_net::input::Stats{30.0f, 0, 40, std::nullopt, std::nullopt});
  rig.send_event(*events, rc_net::input::Kf{});
  rig.send_event(*events, rc_net::input::Key{56, true});
  ASSERT_TRUE(wait_until([&] { return count_prefix(rig.log->copy(), "[capture] resolution 1080p -> switching") == 1; }));
  EXPECT_EQ(rig.res->load(), 720u);
  EXPECT_EQ(link->keyframes(), 1);
  ASSERT_TRUE(wait_until([&] { return rig.input_records->load() >= 1; }));
  const std::size_t before = link->videos().size();
  ASSERT_TRUE(wait_until([&] { return link->videos().size() >= before + 10; }));
  rc_codec::Vp8Decoder decoder;
  rc_codec::DecodedPicture last{};
  for (const auto& v : link->videos()) last = decoder.decode(v.data, 4096, 4096);
  EXPECT_EQ(last.width, 1280u);
  EXPECT_EQ(last.height, 800u);

  // The transport fails: the send task retires the generation once, and encode and capture stop.
  link->set_closed();
  ASSERT_TRUE(wait_until([&] { return count_prefix(rig.log->copy(), "[capture] stopped (gen 1)") == 1; }));
  const auto lines = rig.log->copy();
  EXPECT_EQ(count_prefix(lines, "[host] session transport closed - capture stopped (gen 1 reaped)"), 1u);
  EXPECT_EQ(rig.gen->load(), 2u);
  // The input thread let go of the key the viewer left pressed.
  ASSERT_TRUE(wait_until([&] { return rig.input_records->load() >= 2; }));
}

// Where the viewer's input cannot be played, the hello says so to the viewer and the session's
// starter is told; where it can, the hello is the plain one.
TEST(HostMedia, TheHelloAndTheStarterHearWhetherTheViewersInputIsPlayed) {
  for (const bool plays_input : {true, false}) {
    SCOPED_TRACE(plays_input);
    HostRig rig;
    auto link = std::make_shared<FakeHostLink>();
    std::optional<rc_net::PeerEventSender> events;
    std::promise<bool> told;
    rig.start(link, events, plays_input, [&told](bool control) { told.set_value(control); });
    auto word = told.get_future();
    ASSERT_EQ(word.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(word.get(), plays_input);
    link->set_open();
    ASSERT_TRUE(wait_until([&] { return !link->texts().empty(); }));
    EXPECT_EQ(link->texts()[0], plays_input ? hello_text() : R"({"t":"hi","ver":"0.2.17","os":"linux","bld":"unknown","ctl":false})");
    // Input of a session without a player is taken and dropped: nothing is played, nothing stalls.
    rig.send_event(*events, rc_net::input::Key{56, true});
    rig.send_event(*events, rc_net::input::Stats{30.0f, 0, 40, std::nullopt, std::nullopt});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.input_records->load() > 0, plays_input);
    link->set_closed();
  }
}

TEST(HostMedia, ANewerSessionStopsTheOlderOneAndKeepsItsGeneration) {
  HostRig rig;
  auto first = std::make_shared<FakeHostLink>();
  auto second = std::make_shared<FakeHostLink>();
  first->set_open();
  second->set_open();
  std::optional<rc_net::PeerEventSender> first_events, second_events;
  EXPECT_EQ(rig.start(first, first_events), 1u);
  ASSERT_TRUE(wait_until([&] { return first->videos().size() >= 3; }));
  EXPECT_EQ(rig.start(second, second_events), 2u);
  ASSERT_TRUE(wait_until([&] { return count_prefix(rig.log->copy(), "[capture] stopped (gen 1)") == 1; }));
  // The older session closes late: its send task finds the counter moved on and leaves it.
  first->set_closed();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(wait_until([&] { return second->videos().size() >= 5; }));
  EXPECT_EQ(rig.gen->load(), 2u);
  EXPECT_EQ(count_prefix(rig.log->copy(), "[host] session transport closed"), 0u);
  second->set_closed();
  ASSERT_TRUE(wait_until([&] { return count_prefix(rig.log->copy(), "[capture] stopped (gen 2)") == 1; }));
  EXPECT_EQ(rig.gen->load(), 3u);
}

}  // namespace
}  // namespace kelvora
