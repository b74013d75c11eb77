// The five input commands: what each makes of the page's arguments (the bridge's decoding
// rules), and that the messages of one session reach the host in the order the page sent them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <desktop/shell/invocation.h>
#include <rc-net/input_msg.h>
#include <rc-net/session.h>
#include <runtime/runtime.h>
#include <runtime/spawn.h>

#include <desktop/host/input/input_injector.h>
#include <desktop/host/input/input_mapping.h>
#include <desktop/host/session/viewer_messages.h>

#include "desktop/app/app_state.h"
#include "desktop/viewer/input_commands.h"
#include "desktop/viewer/input_forwarder.h"
#include "desktop/viewer/viewer_commands.h"
#include "viewer/viewer_loopback_pair.h"

using namespace kelvora;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// An invocation whose one reply is kept.
struct Call {
  // The responder shares ownership of the promise, so a reply from a worker is still valid after
  // the Call is gone. `replies` must stay declared before `invocation`, whose initializer copies
  // it. A second reply would throw, because a promise can be set only once.
  explicit Call(std::string command, json args)
      : replies(std::make_shared<std::promise<shell::Reply>>()),
        invocation{command, std::move(args), false, "main",
                   shell::Responder(command, [r = replies](shell::Reply reply) { r->set_value(std::move(reply)); }),
                   shell::AppHandle()} {}
  // Can be called once per Call, because a promise gives out its future only once. With the
  // default limit of zero it tells whether the reply has already come, without waiting.
  std::optional<shell::Reply> reply(std::chrono::milliseconds limit = 0ms) {
    auto f = replies->get_future();
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  std::shared_ptr<std::promise<shell::Reply>> replies;
  shell::Invocation invocation;
};

// `sent` and `error` exclude each other: a case with a message leaves `error` empty.
struct ArgCase {
  std::string command;
  json args;
  std::optional<std::string> sent;  // the message's JSON; none when the call is refused
  std::string error;                // the bridge's error when refused
};

// The integer cases sit on the edges of their types: 65535 passes as u16 and 65536 does not,
// 2147483647 passes as i32 and 2147483648 does not. An out-of-range integer is an invalid value,
// while a wrong kind, such as 1 for a boolean, is an invalid type.
TEST(ViewerInputCommands, ArgumentsBecomeOneMessageOrTheBridgesError) {
  const std::vector<ArgCase> cases = {
      {"send_mouse", {{"x", 0.25}, {"y", 0.5}, {"kind", "down"}, {"button", "left"}},
       R"({"t":"m","x":0.25,"y":0.5,"kind":"down","button":"left"})", ""},
      // An integer is taken as the equal float.
      {"send_mouse", {{"x", 1}, {"y", 0}, {"kind", "move"}, {"button", ""}},
       R"({"t":"m","x":1.0,"y":0.0,"kind":"move","button":""})", ""},
      {"send_mouse", {{"x", "1"}, {"y", 0}, {"kind", "move"}, {"button", ""}}, std::nullopt,
       "invalid args `x` for command `send_mouse`: invalid type: string \"1\", expected f64"},
      {"send_mouse", {{"x", 0.5}, {"y", 0.5}, {"kind", "move"}}, std::nullopt,
       "invalid args `button` for command `send_mouse`: command send_mouse missing required key button"},
      {"send_key", {{"code", 65535}, {"down", true}}, R"({"t":"k","code":65535,"down":true})", ""},
      {"send_key", {{"code", 0}, {"down", false}}, R"({"t":"k","code":0,"down":false})", ""},
      {"send_key", {{"code", 65536}, {"down", true}}, std::nullopt,
       "invalid args `code` for command `send_key`: invalid value: integer `65536`, expected u16"},
      {"send_key", {{"code", -1}, {"down", true}}, std::nullopt,
       "invalid args `code` for command `send_key`: invalid value: integer `-1`, expected u16"},
      {"send_key", {{"code", 12}, {"down", 1}}, std::nullopt,
       "invalid args `down` for command `send_key`: invalid type: integer `1`, expected a boolean"},
      // An empty scroll is sent all the same.
      {"send_scroll", {{"dx", 0}, {"dy", 0}}, R"({"t":"s","dx":0,"dy":0})", ""},
      {"send_scroll", {{"dx", -2147483648LL}, {"dy", 2147483647}}, R"({"t":"s","dx":-2147483648,"dy":2147483647})",
       ""},
      {"send_scroll", {{"dx", 1.5}, {"dy", 0}}, std::nullopt,
       "invalid args `dx` for command `send_scroll`: invalid type: floating point `1.5`, expected i32"},
      {"send_scroll", {{"dx", 0}, {"dy", 2147483648LL}}, std::nullopt,
       "invalid args `dy` for command `send_scroll`: invalid value: integer `2147483648`, expected i32"},
      {"send_text", {{"s", ""}}, R"({"t":"u","s":""})", ""},
      {"send_text", {{"s", "h\u00e9\n\"x\""}}, "{\"t\":\"u\",\"s\":\"h\u00e9\\n\\\"x\\\"\"}", ""},
      {"send_text", {{"s", nullptr}}, std::nullopt,
       "invalid args `s` for command `send_text`: invalid type: null, expected a string"},
      // Any unsigned height goes through; the host decides what it means.
      {"send_res", {{"p", 4294967295LL}}, R"({"t":"r","p":4294967295})", ""},
      {"send_res", {{"p", 1080}}, R"({"t":"r","p":1080})", ""},
      {"send_res", {{"p", -720}}, std::nullopt,
       "invalid args `p` for command `send_res`: invalid value: integer `-720`, expected u32"},
      {"send_res", json::object(), std::nullopt,
       "invalid args `p` for command `send_res`: command send_res missing required key p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_TRUE(is_input_command(c.command));
    Call call(c.command, c.args);
    std::optional<rc_net::InputMsg> msg = input_command_message(call.invocation);
    if (c.sent) {
      ASSERT_TRUE(msg);
      EXPECT_EQ(rc_net::input_msg_json(*msg), *c.sent);
      // Decoding an accepted call must not answer it; the reply is left to whoever sends the
      // message.
      EXPECT_FALSE(call.reply());
    } else {
      EXPECT_FALSE(msg);
      // A refused call is already answered when decoding returns, so the caller has nothing more
      // to do with it.
      auto reply = call.reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->kind, shell::Reply::Kind::error);
      EXPECT_EQ(reply->text, c.error);
    }
  }
  EXPECT_FALSE(is_input_command("send_stats"));
}

// With no session the input is dropped and the page still gets a plain null. With a session that
// has no channel, the error of the send comes back.
TEST(ViewerInputCommands, WithoutASessionTheReplyIsNullAndWithoutAChannelTheSendsError) {
  runtime::Runtime rt(2);
  App app;
  InputForwarder forwarder;
  {
    Call call("send_key", {{"code", 4}, {"down", true}});
    run_input_command(forwarder, app, call.invocation, rt.executor());
    // No wait is allowed here: without a session the answer must come before run_input_command
    // returns.
    auto reply = call.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, shell::Reply::Kind::json);
    EXPECT_EQ(reply->text, "null");
  }
  *app.active_session.lock() = std::make_shared<rc_net::Session>();
  {
    // The bridge's executor: commands here run on the test runtime.
    Call call("send_text", {{"s", "x"}});
    // The handler turns the send's result into a reply: null on success, else the error text.
    forwarder.submit(app, rt.executor(), *input_command_message(call.invocation),
                     [r = call.invocation.responder](runtime::Result<void> sent) {
                       if (sent) r.json("null");
                       else r.error(sent.error());
                     });
    // This reply comes from a worker of the runtime, so it gets time.
    auto reply = call.reply(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, shell::Reply::Kind::error);
    EXPECT_EQ(reply->text, "data channel not ready");
  }
}

// Holds every worker of a runtime until released, so that nothing queued for it runs.
class HeldWorkers {
 public:
  // Starts one blocking task per worker. A blocked task keeps its thread, so when as many have
  // started as there are threads, each thread is held.
  HeldWorkers(runtime::Runtime& rt) {
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    const std::shared_future<void> until = release_.get_future().share();
    for (std::size_t i = 0; i < rt.thread_count(); ++i) {
      // The future and the counter are passed as parameters, which are copied into the coroutine's
      // frame; captures would die with the lambda object.
      runtime::spawn(rt.executor(), [](std::shared_future<void> until,
                                       std::shared_ptr<std::atomic<std::size_t>> n) -> runtime::Task<void> {
        ++*n;
        // This blocks the thread on purpose. A co_await would give the worker back and let queued
        // work run.
        until.wait();
        co_return;
      }(until, started));
    }
    // The wait is bounded so that a runtime that never starts the tasks fails the test through
    // held() instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (started->load() < rt.thread_count() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    held_ = started->load() == rt.thread_count();
  }
  // Releasing here also frees the workers when an ASSERT leaves the scope early, before the
  // runtime declared outside it is torn down.
  ~HeldWorkers() { release(); }
  bool held() const { return held_; }
  void release() {
    // The flag allows an explicit release followed by the destructor; setting the promise twice
    // would throw.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool held_ = false;
  bool released_ = false;
};

// Holding the workers makes the counts exact, because nothing leaves the queue while messages are
// submitted. The queue is filled, drained and filled again to show that a new run of drops logs a
// new line.
TEST(ViewerInputForwarder, AFullQueueDropsTheNewestAndLogsEachRunOfDropsOnce) {
  runtime::Runtime rt(2);
  App app;
  *app.active_session.lock() = std::make_shared<rc_net::Session>();
  std::vector<std::string> lines;  // written under the forwarder's lock only
  InputForwarder forwarder(5, [&lines](std::string_view l) { lines.emplace_back(l); });
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto full = std::make_shared<std::atomic<int>>(0);
  auto submit = [&](int n) {
    for (int i = 0; i < n; ++i) {
      forwarder.submit(app, rt.executor(), rc_net::input::Key{4, true}, [replies, full](runtime::Result<void> sent) {
        // The drop is counted before the reply, so once all replies are in, the count of drops is
        // final.
        if (!sent && sent.error() == "input queue full") ++*full;
        ++*replies;
      });
    }
  };
  const std::string line = "[viewer] input queue full - dropping input until the host catches up";
  {
    HeldWorkers hold(rt);
    ASSERT_TRUE(hold.held());
    submit(8);  // five queued, three answered at once
    EXPECT_EQ(full->load(), 3);
    EXPECT_EQ(replies->load(), 3);
  }
  // Released: the five queued are sent (and refused, there is no channel), the queue is empty.
  ASSERT_TRUE(rtc::testing::eventually([&] { return replies->load() == 8; }));
  // The five queued messages also fail, but with the channel's error, so the count of full-queue
  // refusals stays at three.
  EXPECT_EQ(full->load(), 3);
  {
    HeldWorkers hold(rt);
    ASSERT_TRUE(hold.held());
    // The drained queue takes five again and refuses two, which brings the refusals to 3 + 2 = 5.
    submit(7);
    EXPECT_EQ(full->load(), 5);
  }
  ASSERT_TRUE(rtc::testing::eventually([&] { return replies->load() == 15; }));
  // Five drops in two runs give two lines, not five.
  EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
}

// What became of each submitted message: refused by the full queue at once, or handed to the
// session's send (in the order of the sends).
struct Outcomes {
  // The handlers run on the submitting thread for refusals and on workers for sends, so the fields
  // share one lock.
  std::mutex mutex;
  std::vector<rc_net::InputMsg> sent;
  int refused = 0;
  int replies = 0;

  void submit(InputForwarder& forwarder, App& app, runtime::Runtime& rt, rc_net::InputMsg msg) {
    // The handler keeps `this`, so an Outcomes must outlive its last reply; the tests wait for the
    // full number of replies before they end.
    forwarder.submit(app, rt.executor(), msg, [this, msg](runtime::Result<void> result) {
      std::lock_guard lock(mutex);
      ++replies;
      // Any other result counts as sent, even an error: these sessions have no channel, and what
      // matters is that the message left the queue.
      if (!result && result.error() == "input queue full") ++refused;
      else sent.push_back(msg);
    });
  }
  int replied() {
    std::lock_guard lock(mutex);
    return replies;
  }
};

// A release lost in a flood would leave a key or button held on the host. So the release of an
// accepted press must be taken even when the queue is full, but once only, and the release of a
// refused press need not be.
TEST(ViewerInputForwarder, ReleasesOfHeldKeysAndButtonsInsideAFloodAreStillSent) {
  runtime::Runtime rt(2);
  App app;
  *app.active_session.lock() = std::make_shared<rc_net::Session>();
  std::vector<std::string> lines;
  InputForwarder forwarder(8, [&lines](std::string_view l) { lines.emplace_back(l); });
  Outcomes out;
  int submitted = 0;
  auto submit = [&](rc_net::InputMsg msg) {
    out.submit(forwarder, app, rt, std::move(msg));
    ++submitted;
  };
  {
    HeldWorkers hold(rt);
    ASSERT_TRUE(hold.held());
    // These three presses and the first five moves fill the eight places; the other 45 moves are
    // refused.
    submit(rc_net::input::Key{56, true});
    submit(rc_net::input::Mouse{0.5, 0.5, "down", "left"});
    submit(rc_net::input::Mouse{0.5, 0.5, "down", "right"});
    for (int i = 0; i < 50; ++i) submit(rc_net::input::Mouse{0.5, 0.5, "move", "left"});
    submit(rc_net::input::Key{0, true});  // refused: its release is not needed either
    submit(rc_net::input::Key{56, false});
    // The button text is 100 KiB long, yet this must count as the release of the left button, as
    // the check at the end shows.
    submit(rc_net::input::Mouse{0.5, 0.5, "up", std::string(100 * 1024, 'l')});
    submit(rc_net::input::Mouse{0.5, 0.5, "up", "right"});
    // None of these may be taken: key 0 was never pressed as far as the queue knows, key 56 is
    // already released, and moves have no right to pass the bound.
    for (int i = 0; i < 50; ++i) {
      submit(rc_net::input::Key{0, false});
      submit(rc_net::input::Key{56, false});
      submit(rc_net::input::Mouse{0.5, 0.5, "move", "left"});
    }
    // Of 207 submitted, 196 are answered at once and 11 wait in the queue.
    EXPECT_EQ(out.replied(), submitted - 11) << "eight within the bound and three releases past it";
    EXPECT_LT(forwarder.queued_bytes(), std::size_t{100 * 1024}) << "a release goes out small, whatever its button text";
  }
  // Must come before the lock below is taken, since replied() and the handlers need the same
  // mutex.
  ASSERT_TRUE(rtc::testing::eventually([&] { return out.replied() == submitted; }));
  // The releases taken in between do not start a new run of drops, so the flood logs one line.
  EXPECT_EQ(lines.size(), 1u);
  // What the host plays of it leaves nothing held.
  std::lock_guard lock(out.mutex);
  ASSERT_EQ(out.sent.size(), 11u);
  HeldInputs held;
  // Replays the sent messages through the host's own mapping. Each press among the 11 must find
  // its release, or `held` would not be empty.
  for (const rc_net::InputMsg& msg : out.sent) {
    for (const InputRecord& record : input_records(*injected_input(msg))) held.observe(record);
  }
  EXPECT_TRUE(held.empty());
}

// The queue is bounded in bytes as well as in messages, because a few long texts could otherwise
// hold a lot of memory.
TEST(ViewerInputForwarder, LongTextsPastTheByteBoundAreDroppedAndLaterInputIsSent) {
  runtime::Runtime rt(2);
  App app;
  *app.active_session.lock() = std::make_shared<rc_net::Session>();
  std::vector<std::string> lines;
  InputForwarder forwarder(INPUT_FORWARD_LIMIT, [&lines](std::string_view l) { lines.emplace_back(l); });
  Outcomes out;
  const std::string text(256 * 1024, 'x');
  {
    HeldWorkers hold(rt);
    ASSERT_TRUE(hold.held());
    for (int i = 0; i < 64; ++i) {  // 16 MiB offered
      out.submit(forwarder, app, rt, rc_net::input::Text{text});
      // Checked after each submit, so the bound may not be passed even for a moment between two
      // texts.
      ASSERT_LE(forwarder.queued_bytes(), INPUT_FORWARD_BYTES);
    }
    // Sixteen texts of 256 KiB make 4 MiB, so at least 48 of the 64 must be refused while the
    // workers are held.
    EXPECT_GE(out.replied(), 64 - 16) << "at most sixteen such texts fit";
  }
  ASSERT_TRUE(rtc::testing::eventually([&] { return out.replied() == 64; }));
  // The byte count must come back to exactly zero; anything left over would shrink the room for
  // later input for good.
  EXPECT_EQ(forwarder.queued_bytes(), 0u);
  EXPECT_EQ(lines, std::vector<std::string>{"[viewer] input queue full - dropping input until the host catches up"});
  out.submit(forwarder, app, rt, rc_net::input::Key{36, true});
  out.submit(forwarder, app, rt, rc_net::input::Text{text});
  ASSERT_TRUE(rtc::testing::eventually([&] { return out.replied() == 66; }));
  std::lock_guard lock(out.mutex);
  ASSERT_GE(out.sent.size(), 2u);
  // The earlier texts come first in `sent`, so the last two entries are the two messages submitted
  // after the drain, in their order.
  EXPECT_EQ(out.sent[out.sent.size() - 2], rc_net::InputMsg(rc_net::input::Key{36, true}));
  EXPECT_EQ(out.sent.back(), rc_net::InputMsg(rc_net::input::Text{text})) << "a drained queue takes long texts again";
}

// The cases also fix the order of the checks: where `offer` or `code` is bad, the error names it
// even though `frames` is absent or no channel either.
TEST(ViewerConnectCommands, RefusedArgumentsAnswerWithTheBridgesErrorAndStartNothing) {
  auto app = std::make_shared<App>();
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"viewer_connect", json::object(),
       "invalid args `offer` for command `viewer_connect`: command viewer_connect missing required key offer"},
      {"viewer_connect", {{"offer", 7}},
       "invalid args `offer` for command `viewer_connect`: invalid type: integer `7`, expected a string"},
      {"viewer_connect_signal", {{"frames", json::object()}},
       "invalid args `code` for command `viewer_connect_signal`: command viewer_connect_signal missing required key code"},
      // The page's channel is required, and must be one.
      {"viewer_connect", {{"offer", "v=0"}},
       "invalid args `frames` for command `viewer_connect`: command viewer_connect missing required key frames"},
      {"viewer_connect_signal", {{"code", "K7Q2ZP"}},
       "invalid args `frames` for command `viewer_connect_signal`: command viewer_connect_signal missing required key "
       "frames"},
      {"viewer_connect_signal", {{"code", "K7Q2ZP"}, {"frames", "frames"}},
       "invalid args `frames` for command `viewer_connect_signal`: invalid type: string \"frames\", expected a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Call call(c.command, c.args);
    auto body = c.command == "viewer_connect" ? viewer_connect_command(app, call.invocation)
                                              : viewer_connect_signal_command(app, call.invocation);
    // An empty body means there is nothing for the caller to run; the refusal has already been
    // answered.
    EXPECT_FALSE(body);
    auto reply = call.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, c.error);
  }
  // A started code connect would have left its cancel handle here.
  EXPECT_FALSE(app->rendezvous_cancel.lock()->has_value());
}

using InputOrder = kelvora::testing::LoopbackPair;

TEST_F(InputOrder, MessagesOfOneSessionArriveInTheOrderTheyWereIssued) {
  // The fixture's pair must be connected first, because the session below is built over its A side
  // and the messages are read at its B side.
  connect();
  runtime::Runtime rt(4);
  App app;
  *app.active_session.lock() = session_over_a();

  // Issued back to back without waiting for replies, as the page does; texts of very different
  // sizes so that a send that could overtake another would.
  InputForwarder forwarder;
  constexpr int kCount = 300;
  auto replies = std::make_shared<std::atomic<int>>(0);
  auto failures = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kCount; ++i) {
    // The number before the colon identifies the text. Text 7 is "7:" and 20000 x's, text 8 is
    // just "8:x", so a small message follows each large one.
    std::string text = std::to_string(i) + ":" + std::string(i % 7 == 0 ? 20000 : 1, 'x');
    forwarder.submit(app, rt.executor(), rc_net::input::Text{text}, [replies, failures](runtime::Result<void> sent) {
      if (!sent) ++*failures;
      ++*replies;
    });
  }
  // Reads in order of arrival and expects the numbers 0 to 299 without a gap, so a lost, doubled
  // or overtaken message fails at its position.
  for (int i = 0; i < kCount; ++i) {
    rtc::DataChannelMessage m = collect_b.next(pool);
    ASSERT_TRUE(m.is_string);
    json j = json::parse(m.text());
    ASSERT_EQ(j["t"], "u");
    const std::string s = j["s"];
    ASSERT_EQ(s.substr(0, s.find(':')), std::to_string(i));
  }
  // A reply may come after its message has arrived, so the count gets time to catch up.
  ASSERT_TRUE(rtc::testing::eventually([&] { return replies->load() == kCount; }));
  // A refusal by a full queue would count here too, so the forwarder's default bounds must let all
  // 300 through.
  EXPECT_EQ(failures->load(), 0);
}

}  // namespace
