// The viewer-message task: how it reads the session's events and each of the ways it ends.
#include <desktop/host/session/viewer_message_task.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <runtime/runtime.h>

#include "capture_test_run.h"
#include "host/session/fake_host_link.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::FakeHostLink;

struct DispatchRig {
  DispatchRig() {
    auto [tx, rx] = runtime::channel<rc_net::PeerEvent>(rc_net::peer_events_capacity);
    events.emplace(std::move(tx));
    auto [itx, irx] = make_input_channel();
    input.emplace(std::move(irx));
    runtime::spawn(rt.executor(), [](DispatchRig* self, InputSender in, rc_net::PeerEventReceiver ev) -> runtime::Task<void> {
      co_await host_message_dispatcher(std::move(in), std::move(ev), self->link, self->res, self->stats,
                                       self->log->fn());
      self->ended.store(true);
    }(this, std::move(itx), std::move(rx)));
  }
  void send(rc_net::PeerEvent event) { ASSERT_FALSE(runtime::block_on(rt, events->send(std::move(event))).has_value()); }
  bool end_wait() {
    for (int i = 0; i < 1000 && !ended.load(); ++i) std::this_thread::sleep_for(10ms);
    return ended.load();
  }

  std::shared_ptr<FakeHostLink> link = std::make_shared<FakeHostLink>();
  CaptureRes res = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<ViewerStats> stats = std::make_shared<ViewerStats>();
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
  std::optional<rc_net::PeerEventSender> events;
  std::optional<InputReceiver> input;
  std::atomic<bool> ended{false};
  runtime::Runtime rt{2};
};

TEST(ViewerMessageTask, ReadsFromTheStartInOrderAndLeavesPicturesAndSamplesAlone) {
  DispatchRig rig;  // the data channel never opened: the task reads anyway
  rig.send(rc_net::peer_event::Picture{{1, 2, 3}});
  rig.send(rc_net::peer_event::Input{rc_net::input::Key{56, true}});
  rig.send(rc_net::peer_event::Sample{{4}});
  rig.send(rc_net::peer_event::Input{rc_net::input::SetRes{1440}});
  rig.send(rc_net::peer_event::Input{rc_net::input::Kf{}});
  rig.send(rc_net::peer_event::Input{rc_net::input::Key{56, false}});
  std::vector<bool> downs;
  for (int i = 0; i < 2; ++i) downs.push_back(std::get<KeyInput>(*rig.input->recv()).down);
  EXPECT_EQ(downs, (std::vector<bool>{true, false}));
  rig.events.reset();  // the transport lets go: the task ends after the queued events
  ASSERT_TRUE(rig.end_wait());
  EXPECT_EQ(rig.res->load(), 1440u);
  EXPECT_EQ(rig.link->keyframes(), 1);
  EXPECT_FALSE(rig.input->recv()) << "the input sender went with the task";
}

TEST(ViewerMessageTask, InputQueuedWhenTheSessionEndsIsDroppedNotPlayed) {
  DispatchRig rig;
  // The input thread is behind: nothing has been taken yet when the session ends.
  rig.send(rc_net::peer_event::Input{rc_net::input::Mouse{0.5, 0.5, "move", ""}});
  rig.send(rc_net::peer_event::Input{rc_net::input::Key{56, true}});
  rig.send(rc_net::peer_event::Input{rc_net::input::Text{"late"}});
  rig.send(rc_net::peer_event::Input{rc_net::input::Kf{}});  // read after the input: all were queued
  for (int i = 0; i < 1000 && rig.link->keyframes() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.link->keyframes(), 1);
  rig.link->set_closed();
  ASSERT_TRUE(rig.end_wait());
  EXPECT_FALSE(rig.input->recv()) << "a viewer must not move the host's mouse after its session ended";
}

TEST(ViewerMessageTask, RequestLinesLeftOutAreCountedWhenTheSessionEnds) {
  DispatchRig rig;
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) rig.send(rc_net::peer_event::Input{rc_net::input::Kf{}});
  rig.events.reset();  // the task reads what is queued, then ends
  ASSERT_TRUE(rig.end_wait());
  ASSERT_EQ(rig.link->keyframes(), kRequests);
  // However the requests fell into seconds, each is either written or in a count.
  std::uint64_t accounted = 0;
  for (const auto& line : rig.log->copy()) {
    unsigned long long n = 0;
    if (line == "[host] viewer requested a keyframe (video-stall self-heal)") accounted += 1;
    else if (std::sscanf(line.c_str(), "[host] left out %llu lines of the viewer's keyframe requests", &n) == 1)
      accounted += n;
  }
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(kRequests));
}

TEST(ViewerMessageTask, EndsWhenTheSessionClosesOrTheInputThreadIsGone) {
  {
    DispatchRig rig;
    rig.link->set_closed();
    ASSERT_TRUE(rig.end_wait());
  }
  {
    DispatchRig rig;
    rig.input.reset();
    rig.send(rc_net::peer_event::Input{rc_net::input::Kf{}});  // needs no input thread
    rig.send(rc_net::peer_event::Input{rc_net::input::Text{"a"}});
    ASSERT_TRUE(rig.end_wait());
    EXPECT_EQ(rig.link->keyframes(), 1);
  }
}

}  // namespace
}  // namespace kelvora
