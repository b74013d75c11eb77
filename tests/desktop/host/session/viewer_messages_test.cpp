// What the host does with each of the viewer's messages, and the input channel they go through.
#include <desktop/host/session/viewer_messages.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <desktop/host/input/input_injector.h>
#include <desktop/host/input/input_mapping.h>

#include "capture_test_run.h"
#include "test_env.h"

namespace kelvora {
namespace {

namespace in = rc_net::input;

struct Targets {
  explicit Targets(std::size_t input_limit = INPUT_QUEUE_LIMIT, std::size_t input_bytes = INPUT_QUEUE_BYTES) {
    auto [tx, rx] = make_input_channel(input_limit, input_bytes);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    targets = ViewerMessageTargets{res, stats, [this] { keyframes += 1; }, &*sender, log.fn()};
  }
  bool handle(const rc_net::InputMsg& msg) { return handle_viewer_message(msg, targets); }

  CaptureRes res = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<ViewerStats> stats = std::make_shared<ViewerStats>();
  int keyframes = 0;
  testing::LogLines log;
  std::optional<InputSender> sender;
  std::optional<InputReceiver> receiver;
  ViewerMessageTargets targets;
};

TEST(ViewerMessages, OnlyTheThreeCaptureHeightsAreTaken) {
  struct Case {
    std::uint32_t p;
    std::uint32_t stored;  // starting from 1080
  } cases[] = {{720, 720}, {1440, 1440}, {1080, 1080}, {0, 1080}, {480, 1080}, {2160, 1080}, {4294967295u, 1080}};
  for (const auto& c : cases) {
    Targets t;
    t.res->store(1080);
    EXPECT_TRUE(t.handle(in::SetRes{c.p}));
    EXPECT_EQ(t.res->load(), c.stored) << c.p;
    const auto lines = t.log.copy();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[host] viewer requested " + std::to_string(c.p) + "p capture");
    EXPECT_EQ(lines.size(), supported_capture_height(c.p) ? 1u : 2u) << c.p << ": an ignored height says so";
  }
}

TEST(ViewerMessages, StatisticsReportsFillTheSharedRecord) {
  struct Case {
    float fps;
    std::uint32_t fps_x10;
  } cases[] = {{12.25f, 123}, {-3.0f, 0}, {29.97f, 300}, {0.04f, 0}, {0.05f, 1},
               {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 4294967295u},
               {1e12f, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(fps_x10_from(c.fps), c.fps_x10) << c.fps;

  Targets t;
  t.handle(in::Stats{30.0f, 4, 120, std::uint8_t{1}, std::uint32_t{40}});
  EXPECT_EQ(t.stats->seq.load(), 1u);
  EXPECT_EQ(t.stats->fps_x10.load(), 300u);
  EXPECT_EQ(t.stats->lost.load(), 4u);
  EXPECT_EQ(t.stats->jb.load(), 120u);
  EXPECT_EQ(t.stats->link.load(), 2u) << "rl 1: relayed";
  EXPECT_EQ(t.stats->rtt.load(), 40u);
  // Without rl and rtt the earlier values stay.
  t.handle(in::Stats{15.0f, 0, 80, std::nullopt, std::nullopt});
  EXPECT_EQ(t.stats->seq.load(), 2u);
  EXPECT_EQ(t.stats->fps_x10.load(), 150u);
  EXPECT_EQ(t.stats->link.load(), 2u);
  EXPECT_EQ(t.stats->rtt.load(), 40u);
  for (const auto& [rl, link] : {std::pair<std::uint8_t, std::uint32_t>{0, 1}, {7, 1}, {1, 2}}) {
    t.handle(in::Stats{30.0f, 0, 0, rl, std::nullopt});
    EXPECT_EQ(t.stats->link.load(), link) << int(rl);
  }
  EXPECT_TRUE(t.log.copy().empty()) << "reports are not logged";
}

TEST(ViewerMessages, EveryKeyframeRequestIsLoggedAndPassedOn) {
  Targets t;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.handle(in::Kf{}));
  EXPECT_EQ(t.keyframes, 3);
  const auto lines = t.log.copy();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[host] viewer requested a keyframe (video-stall self-heal)");
}

// The number in a report line of the request lines' limit, 0 for any other line.
std::uint64_t left_out_in(const std::string& line) {
  const std::string head = "[host] left out ";
  if (line.rfind(head, 0) != 0) return 0;
  return std::stoull(line.substr(head.size()));
}

TEST(ViewerMessages, AFloodOfKeyframeRequestsLeavesTheLogSmallAndSaysHowManyWereLeftOut) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const fs::path log_path = tmp.path() / "kelvora.log";
  const fs::path old_path = tmp.path() / "kelvora.log.old";
  // The lines go to a log file as the program writes them, rotation included.
  auto file = std::make_shared<LogFile>(log_path, old_path);
  Targets t;
  auto now = std::make_shared<PeerLineLimit::Clock::time_point>(std::chrono::hours(1));
  t.targets.clock = [now] { return *now; };
  std::vector<std::string> lines;
  t.targets.log = [&lines, file](std::string_view line) {
    lines.emplace_back(line);
    file->write_line(format_log_line(std::chrono::system_clock::now(), line));
  };

  // 200,000 requests over 200 s, one every millisecond, with the viewer's statistics every 2 s:
  // unlimited, the lines alone would be about 15 MB.
  constexpr int kRequests = 200'000;
  for (int i = 0; i < kRequests; ++i) {
    *now += std::chrono::milliseconds(1);
    ASSERT_TRUE(t.handle(in::Kf{}));
    if (i % 2000 == 1999) t.handle(in::Stats{30.0f, 0, 0, std::nullopt, std::nullopt});
  }
  report_left_out_request_lines(t.targets);

  EXPECT_EQ(t.keyframes, kRequests) << "every request is still acted on";
  std::uint64_t written = 0, left_out = 0;
  for (const auto& line : lines) {
    if (line == "[host] viewer requested a keyframe (video-stall self-heal)") ++written;
    left_out += left_out_in(line);
  }
  EXPECT_EQ(written, 200u * kPeerLinesPerSecond);
  EXPECT_EQ(written + left_out, static_cast<std::uint64_t>(kRequests)) << "every request is written or counted";
  EXPECT_LT(fs::file_size(log_path), kLogRotateBytes / 10);
  EXPECT_FALSE(fs::exists(old_path)) << "the limit keeps the log small; it never had to move";
  EXPECT_GT(left_out_in(lines.back()), 0u) << "the last second's count is reported at the end";
}

TEST(ViewerMessages, KeyframeAndCaptureRequestLinesAreLimitedApart) {
  Targets t;
  const PeerLineLimit::Clock::time_point at{std::chrono::hours(1)};
  t.targets.clock = [at] { return at; };
  for (int i = 0; i < 12; ++i) {
    t.handle(in::Kf{});
    t.handle(in::SetRes{i % 2 == 0 ? 480u : 720u});
  }
  EXPECT_EQ(t.res->load(), 720u) << "every request is acted on, logged or not";
  EXPECT_EQ(t.keyframes, 12);
  std::size_t keyframe_lines = 0, capture_lines = 0, refused_lines = 0;
  for (const auto& line : t.log.copy()) {
    keyframe_lines += line == "[host] viewer requested a keyframe (video-stall self-heal)";
    capture_lines += line.rfind("[host] viewer requested ", 0) == 0 && line.ends_with("p capture");
    refused_lines += line.rfind("[host] capture height 480p not supported", 0) == 0;
  }
  EXPECT_EQ(keyframe_lines, kPeerLinesPerSecond);
  EXPECT_EQ(capture_lines, kPeerLinesPerSecond);
  EXPECT_EQ(refused_lines, (kPeerLinesPerSecond + 1) / 2) << "an ignored height is said with its request";
  const std::size_t before = t.log.copy().size();
  report_left_out_request_lines(t.targets);
  const auto lines = t.log.copy();
  const std::string per = " (at most " + std::to_string(kPeerLinesPerSecond) + " a second)";
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            (std::vector<std::string>{
                "[host] left out " + std::to_string(12 - kPeerLinesPerSecond) + " lines of the viewer's keyframe requests" + per,
                "[host] left out " + std::to_string(12 - kPeerLinesPerSecond) +
                    " lines of the viewer's capture-height requests" + per}));
}

TEST(ViewerMessages, InputGoesToTheInputThreadInOrderAndNothingIsDropped) {
  Targets t;
  for (int i = 0; i < 500; ++i) t.handle(in::Mouse{i / 500.0, 0.5, "move", "left"});
  t.handle(in::Key{0x00, true});
  t.handle(in::Text{"é"});
  t.handle(in::Scroll{0, -2});
  t.handle(in::SetRes{720});  // not input: never reaches the channel
  std::vector<InputMessage> got;
  for (int i = 0; i < 503; ++i) got.push_back(*t.receiver->recv());
  t.sender.reset();
  EXPECT_FALSE(t.receiver->recv()) << "nothing else was queued";
  ASSERT_EQ(got.size(), 503u);
  for (int i = 0; i < 500; ++i) EXPECT_DOUBLE_EQ(std::get<MouseInput>(got[static_cast<std::size_t>(i)]).x, i / 500.0);
  EXPECT_EQ(std::get<KeyInput>(got[500]).down, true);
  EXPECT_EQ(std::get<TextInput>(got[501]).s, "é");
  EXPECT_EQ(std::get<ScrollInput>(got[502]).dy, -2);
}

TEST(ViewerMessages, AFloodOfInputIsBoundedAndEachRunOfDropsIsLoggedOnce) {
  Targets t(4);
  // Nobody reads: four are kept, the next ones dropped, yet reading goes on.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.handle(in::Key{static_cast<std::uint16_t>(i), true}));
  const std::string full = "[host] input queue full - dropping the viewer's input until it drains";
  EXPECT_EQ(t.log.copy(), std::vector<std::string>{full});
  // The input thread catches up with one message: the next is kept, a new run of drops is
  // logged once more.
  ASSERT_TRUE(t.receiver->recv());
  for (int i = 10; i < 13; ++i) EXPECT_TRUE(t.handle(in::Key{static_cast<std::uint16_t>(i), true}));
  EXPECT_EQ(t.log.copy(), (std::vector<std::string>{full, full}));
  std::vector<std::uint16_t> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(std::get<KeyInput>(*t.receiver->recv()).code);
  EXPECT_EQ(kept, (std::vector<std::uint16_t>{1, 2, 3, 10})) << "the oldest are played, the newest dropped";
}

TEST(ViewerMessages, InputAfterTheInputThreadEndedStopsTheReading) {
  Targets t;
  t.receiver.reset();
  EXPECT_FALSE(t.handle(in::Key{0x00, true}));
  EXPECT_TRUE(t.handle(in::Kf{})) << "the others do not need the input thread";
}

// Records what the input thread plays.
class RecordingSink : public InputSink {
 public:
  void send(const InputRecord& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  std::mutex mutex;
  std::vector<InputRecord> records;
};

TEST(ViewerMessages, KeysAndButtonsHeldWhenTheChannelEndsAreReleased) {
  auto [tx, rx] = make_input_channel();
  RecordingSink sink;
  std::thread input([rx = std::move(rx), &sink]() mutable { input_thread([&rx] { return rx.recv(); }, sink); });
  tx.send(KeyInput{56, true});                          // shift down
  tx.send(MouseInput{0.5, 0.5, "down", "left"});        // left button down
  tx.send(MouseInput{0.5, 0.5, "down", "right"});
  tx.send(MouseInput{0.5, 0.5, "up", "right"});         // right released by the viewer
  std::size_t played = 0;
  for (const InputMessage& m : std::vector<InputMessage>{KeyInput{56, true}, MouseInput{0.5, 0.5, "down", "left"},
                                                         MouseInput{0.5, 0.5, "down", "right"},
                                                         MouseInput{0.5, 0.5, "up", "right"}})
    played += input_records(m).size();
  // Queued input of an ended session is dropped, so the session ends once all was played.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(sink.mutex);
      if (sink.records.size() >= played) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  { InputSender gone = std::move(tx); }                 // the viewer-message task ended
  input.join();
  ASSERT_GE(sink.records.size(), 2u);
  // The last two records release the shift key and the left button, nothing else.
  const auto& key = std::get<KeyboardRecord>(sink.records[sink.records.size() - 2]);
  EXPECT_TRUE(key.flags & kKeyUp);
  const auto& mouse = std::get<MouseRecord>(sink.records.back());
  EXPECT_EQ(mouse.flags, kMouseLeftUp);
}

// Plays what is queued now, as the input thread does but without its release at the end, and
// says whether any key or button is left held.
bool drained_leaves_held(InputReceiver& receiver) {
  RecordingSink sink;
  InputInjector injector(sink);
  while (std::optional<InputMessage> m = receiver.try_recv()) injector.inject_input(*m);
  HeldInputs held;
  for (const InputRecord& record : sink.records) held.observe(record);
  return !held.empty();
}

TEST(ViewerMessages, ReleasesInsideAFloodOfDroppedInputAreStillPlayed) {
  const auto repeated = [](std::vector<rc_net::InputMsg> flood, const rc_net::InputMsg& msg, int n) {
    flood.insert(flood.end(), static_cast<std::size_t>(n), msg);
    return flood;
  };
  // Key 52 is outside the key table: small, and it plays nothing.
  const rc_net::InputMsg small = in::Key{52, true};
  struct Case {
    const char* flood;
    std::size_t limit;
    std::size_t bytes;
    std::vector<rc_net::InputMsg> messages;  // the last one goes on after the releases
  } cases[] = {
      {"pointer moves past the message bound", 8, INPUT_QUEUE_BYTES,
       repeated({}, in::Mouse{0.5, 0.5, "move", "left"}, 50)},
      {"long texts past the byte bound", INPUT_QUEUE_LIMIT, 64 * 1024,
       repeated(repeated({}, in::Text{std::string(16 * 1024, 'x')}, 50), small, 2000)},
  };
  const std::string long_button(100 * 1024, 'l');  // any text but "right" is the left button
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flood);
    Targets t(c.limit, c.bytes);
    t.handle(in::Key{56, true});  // shift
    t.handle(in::Mouse{0.5, 0.5, "down", "left"});
    t.handle(in::Mouse{0.5, 0.5, "down", "right"});
    for (const rc_net::InputMsg& m : c.messages) t.handle(m);
    const std::size_t full = t.receiver->queued();
    const std::size_t lines = t.log.copy().size();
    // Inside the flood the viewer lets go of all three; a key pressed and released there was
    // never queued pressed, so its release is dropped like the flood.
    t.handle(in::Key{0, true});
    t.handle(in::Key{56, false});
    t.handle(in::Mouse{0.5, 0.5, "up", long_button});
    t.handle(in::Mouse{0.5, 0.5, "up", "right"});
    t.handle(in::Key{0, false});
    EXPECT_EQ(t.receiver->queued(), full + 3) << "one release past the bounds per held key and button";
    // Releases of what is no longer held are dropped too: the bounds are passed once per press.
    for (int i = 0; i < 50; ++i) {
      t.handle(in::Key{56, false});
      t.handle(in::Mouse{0.5, 0.5, "up", "left"});
      t.handle(c.messages.back());
    }
    EXPECT_EQ(t.receiver->queued(), full + 3);
    EXPECT_LE(t.receiver->queued_bytes(), c.bytes + 3 * input_queue_bytes(MouseInput{0, 0, "up", "right"}))
        << "a release past the bounds is queued small, whatever button text it came with";
    EXPECT_EQ(t.log.copy().size(), lines) << "the releases do not end the run of drops";
    EXPECT_FALSE(drained_leaves_held(*t.receiver));
    EXPECT_EQ(t.receiver->queued_bytes(), 0u);
  }
}

TEST(ViewerMessages, AFloodOfLongTextsStaysWithinTheByteBoundAndLaterInputStillPlays) {
  Targets t;  // the program's bounds
  const std::string text(256 * 1024, 'x');  // the data channel's largest message
  for (int i = 0; i < 64; ++i) {             // 16 MiB offered
    EXPECT_TRUE(t.handle(in::Text{text}));
    ASSERT_LE(t.receiver->queued_bytes(), INPUT_QUEUE_BYTES);
  }
  EXPECT_EQ(t.receiver->queued(), INPUT_QUEUE_BYTES / input_queue_bytes(TextInput{text}));
  EXPECT_EQ(t.log.copy(), std::vector<std::string>{"[host] input queue full - dropping the viewer's input until it drains"});
  // The input thread takes one text: a key press fits again, and is played after the texts.
  ASSERT_TRUE(t.receiver->recv());
  t.handle(in::Key{36, true});
  std::optional<InputMessage> last;
  while (std::optional<InputMessage> m = t.receiver->try_recv()) last = std::move(m);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<KeyInput>(*last).code, 36);
  EXPECT_EQ(t.receiver->queued_bytes(), 0u);
  t.handle(in::Text{text});
  EXPECT_EQ(std::get<TextInput>(*t.receiver->try_recv()).s, text) << "a drained queue takes long texts again";
}

}  // namespace
}  // namespace kelvora
