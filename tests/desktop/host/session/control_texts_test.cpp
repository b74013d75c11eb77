// The hello, heartbeat and telemetry texts of a host session against a session the test drives.
#include <desktop/host/session/control_texts.h>

#include <gtest/gtest.h>

#include <thread>

#include <runtime/runtime.h>

#include "host/session/fake_host_link.h"
#include "wait_until.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;
using testing::FakeHostLink;
using Clock = std::chrono::steady_clock;

// Runs host_control_sender() against a FakeHostLink and checks which texts it sends, in what
// order, and when it stops. The rig makes the telemetry queue, keeps the sending end for the test
// and hands the receiving end to the task in start(), which therefore can be called only once per
// rig. A test then opens, fails or closes the link and reads what was recorded. The task holds a
// plain pointer to the rig, so a test closes the link or otherwise ends the task and waits in
// end_wait() before the rig goes.
struct ControlRig {
  ControlRig() {
    auto [tx, rx] = make_telemetry_queue();
    telemetry.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  void start(std::chrono::milliseconds heartbeat = 5000ms,
             std::optional<runtime::OneshotReceiver<bool>> control = std::nullopt) {
    ControlSenderOptions options{heartbeat};
    // The lambda takes everything as parameters because these are kept in the coroutine's frame.
    // Captures would live in the temporary lambda, which is gone once this statement ends, while
    // the task is still running.
    runtime::spawn(rt.executor(), [](ControlRig* self, TelemetryRx rx, ControlSenderOptions o,
                                     std::optional<runtime::OneshotReceiver<bool>> c) -> runtime::Task<void> {
      co_await host_control_sender(self->link, std::move(rx), o, std::move(c));
      self->ended.store(true);
    }(this, std::move(*rx_), options, std::move(control)));
  }
  bool end_wait() { return wait_until([&] { return ended.load(); }); }

  runtime::Runtime rt{2};
  std::shared_ptr<FakeHostLink> link = std::make_shared<FakeHostLink>();
  std::optional<TelemetryTx> telemetry;
  std::atomic<bool> ended{false};

 private:
  std::optional<TelemetryRx> rx_;
};

TEST(ControlTexts, HelloAndHeartbeatTexts) {
  EXPECT_EQ(hello_text(), R"({"t":"hi","ver":"0.2.17","os":"linux","bld":"unknown"})");
  // Only a false value is spelled out; when input is played the text has no "ctl" field.
  EXPECT_EQ(hello_text(true), hello_text());
  EXPECT_EQ(hello_text(false), R"({"t":"hi","ver":"0.2.17","os":"linux","bld":"unknown","ctl":false})");
  EXPECT_EQ(kHeartbeatText, R"({"t":"hb"})");
  EXPECT_EQ(kHeartbeatText.size(), 10u);
}

TEST(ControlTexts, HelloWhenTheChannelOpensThenTelemetryAndHeartbeats) {
  ControlRig rig;
  rig.start(2000ms);
  put_telemetry(*rig.telemetry, R"({"t":"cc","ev":"fallback","reason":"no-twcc"})");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(rig.link->texts().empty()) << "nothing before the data channel opens";

  // Taken before the channel opens, so the measured span can only be longer than the real one. A
  // heartbeat timed from start() would come about 1600 ms after this point and fail the 2000 ms
  // check.
  const auto opened = Clock::now();
  rig.link->set_open();
  ASSERT_TRUE(wait_until([&] { return rig.link->texts().size() >= 2; }));
  auto texts = rig.link->texts();
  EXPECT_EQ(texts[0], hello_text());
  EXPECT_EQ(texts[1], R"({"t":"cc","ev":"fallback","reason":"no-twcc"})") << "waiting telemetry follows the hello";
  ASSERT_TRUE(wait_until([&] { return rig.link->texts().size() >= 3; }));
  EXPECT_GE(Clock::now() - opened, 2000ms) << "the first heartbeat comes one period after the hello";
  EXPECT_EQ(rig.link->texts()[2], kHeartbeatText);
  rig.link->set_closed();
  ASSERT_TRUE(rig.end_wait());
}

// The hello waits for the input thread's word whether the viewer's input is played; a word
// never given (the thread went without a player) counts as not.
TEST(ControlTexts, TheHelloSaysWhetherTheViewersInputIsPlayed) {
  enum class Word { played, not_played, never };
  for (const Word word : {Word::played, Word::not_played, Word::never}) {
    SCOPED_TRACE(static_cast<int>(word));
    ControlRig rig;
    auto [tx, rx] = runtime::oneshot<bool>();
    rig.start(5000ms, std::move(rx));
    rig.link->set_open();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(rig.link->texts().empty()) << "no hello before the word";
    if (word == Word::never) {
      // The sender is moved into a local that dies at the closing brace, so the receiver learns
      // that no word will come. The hello expected is then the same as for not_played.
      auto dropped = std::move(tx);
    } else {
      tx.send(word == Word::played);
    }
    ASSERT_TRUE(wait_until([&] { return !rig.link->texts().empty(); }));
    EXPECT_EQ(rig.link->texts()[0], hello_text(word == Word::played));
    rig.link->set_closed();
    ASSERT_TRUE(rig.end_wait());
  }
}

TEST(ControlTexts, TaskEndsOnEachOfItsEnds) {
  enum class End { ChannelEnds, SessionCloses, SendFails, ClosedBeforeOpen };
  for (const End end : {End::ChannelEnds, End::SessionCloses, End::SendFails, End::ClosedBeforeOpen}) {
    ControlRig rig;
    rig.start(100ms);
    if (end == End::ClosedBeforeOpen) {
      rig.link->set_closed();
      ASSERT_TRUE(rig.end_wait());
      EXPECT_TRUE(rig.link->texts().empty());
      continue;
    }
    rig.link->set_open();
    ASSERT_TRUE(wait_until([&] { return rig.link->texts().size() >= 2; }));  // hello and a heartbeat
    switch (end) {
      case End::ChannelEnds: rig.telemetry.reset(); break;  // the encode loop returned
      case End::SessionCloses: rig.link->set_closed(); break;
      // The next heartbeat, at most about 100 ms away, meets the failure. The fake records that
      // text before refusing it, so at_end already includes it.
      default: rig.link->fail_texts(true); break;
    }
    ASSERT_TRUE(rig.end_wait()) << static_cast<int>(end);
    const std::size_t at_end = rig.link->texts().size();
    // Three heartbeat periods, enough for a task still running to add a text.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.link->texts().size(), at_end) << "no heartbeat after the end";
  }
}

TEST(ControlTexts, ANinthTextWhileTheChannelIsStalledIsDropped) {
  ControlRig rig;
  rig.start();
  // The channel is not open yet, so nothing leaves the queue and its eight places fill up. The
  // ninth text is refused and the earlier eight keep their order.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(put_telemetry(*rig.telemetry, std::to_string(i)));
  EXPECT_FALSE(put_telemetry(*rig.telemetry, "8"));
  rig.link->set_open();
  ASSERT_TRUE(wait_until([&] { return rig.link->texts().size() >= 9; }));
  const auto texts = rig.link->texts();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i) + 1], std::to_string(i));
  rig.link->set_closed();
  ASSERT_TRUE(rig.end_wait());
}

}  // namespace
}  // namespace kelvora
