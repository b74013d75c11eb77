// The bridge and the window through the real Qt WebEngine: one run of the shell per test
// process (the web engine starts once per process), each test checks one part of what the
// test page and the X server reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "arg_cases.h"
#include "page_run.h"

namespace kelvora::shell::testing {
namespace {

using nlohmann::json;

// GTEST_SKIP and the fatal assertions return from the enclosing function, so this belongs directly
// in a test body and not in a helper. The check of DISPLAY comes before page_run(), so without an
// X server the shell is not started. The exit code and the "crashed" key are checked before a test
// reads the report, because a run that died early has none of the keys the tests index.
#define SHELL_RUN_OR_SKIP(run)                                                                  \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (Xvfb)"; \
  const PageRun& run = page_run();                                                             \
  ASSERT_EQ(run.exit_code, 0) << "first report: " << run.first.dump() << "\nsecond: " << run.second.dump(); \
  ASSERT_FALSE(run.first.contains("crashed")) << run.first.dump()

// The cast keeps the low eight bits: i = 36 gives 255, and i = 37 gives 262, stored as 6. Since 7
// shares no factor with 256, the first 256 bytes hold each byte value once, zero and those above
// 127 included, so damage by a text conversion would show.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

TEST(ShellBridge, JsonRepliesArriveParsed) {
  SHELL_RUN_OR_SKIP(run);
  const json& r = run.first;
  // The whole object is compared, so an extra or missing entry fails too. windowLabel holds the
  // label itself, where the other names of the API hold the kind of value the page found.
  EXPECT_EQ(r["api"], (json{{"invoke", "function"},
                            {"Channel", "function"},
                            {"listen", "function"},
                            {"windowLabel", "main"},
                            {"updater", "function"},
                            {"process", "function"},
                            {"autostart", "function"},
                            {"namespaces", {"autostart", "core", "event", "process", "updater", "window"}},
                            {"channelHidden", true}}));
  // The text mixes characters of two, three and four UTF-8 bytes with a quote that JSON must
  // escape, and the nested array holds a null, so a loss in either direction of the round trip
  // shows here.
  EXPECT_EQ(r["echo"]["ok"], (json{{"text", "hé ✓ 😀 \"q\""}, {"n", 5}, {"nested", {{"a", {1, nullptr, true}}}}}));
  EXPECT_EQ(r["noArgs"]["ok"], json::object());
  // A reply of null must still arrive under "ok". contains() runs first because indexing a const
  // json with a missing key is undefined.
  EXPECT_TRUE(r["nullReply"].contains("ok") && r["nullReply"]["ok"].is_null()) << r["nullReply"];
  EXPECT_EQ(r["concurrent"], true);
  for (const auto& label : run.invoked_labels) EXPECT_EQ(label, "main");
}

TEST(ShellBridge, PageChannelsArriveAsChannelArguments) {
  SHELL_RUN_OR_SKIP(run);
  const json& echoed = run.first["channels"]["ok"];
  std::vector<Reply> replies;
  // An invocation built by hand around the arguments that the page sent and the echo command
  // returned, so arg<Channel> can be tried on real page data outside the running shell. Its
  // responder collects replies, and the first is printed if a conversion fails.
  Invocation inv{"echo", echoed, false, "main", Responder("echo", [&](Reply r) { replies.push_back(r); }), AppHandle()};
  auto a = arg<Channel>(inv, "a");
  auto b = arg<Channel>(inv, "b");
  // Both results must hold a channel before the ids are read through them.
  ASSERT_TRUE(a && b) << echoed.dump() << (replies.empty() ? "" : replies[0].text);
  EXPECT_NE(a->id, b->id) << "each channel has an id of its own";
}

TEST(ShellBridge, RawByteRepliesArriveAsArrayBuffers) {
  SHELL_RUN_OR_SKIP(run);
  // 300 bytes run past the point where the pattern starts again: byte 256 is 3, like byte 0.
  auto expected = pattern(300);
  EXPECT_EQ(run.first["bytes300"]["bytes"], json(expected)) << run.first["bytes300"];
  // An empty byte reply is still a byte reply: it arrives as an empty array, not as null or a
  // missing key.
  EXPECT_EQ(run.first["bytes0"], (json{{"bytes", json::array()}}));
}

TEST(ShellBridge, ErrorsRejectWithTheirText) {
  SHELL_RUN_OR_SKIP(run);
  // The command's error reaches the page as a plain string, which errorType records, and not as an
  // error object.
  EXPECT_EQ(run.first["fail"], (json{{"error", "deliberate failure: on purpose"}, {"errorType", "string"}}));
  EXPECT_EQ(run.first["nosuch"]["error"], "Command nosuch not found");
  // Command names are matched by case: "echo" answers in the first test, "Echo" is unknown.
  EXPECT_EQ(run.first["otherCase"]["error"], "Command Echo not found");
}

TEST(ShellBridge, ArgumentErrorsNameKeyCommandAndCause) {
  SHELL_RUN_OR_SKIP(run);
  auto cases = bridge_arg_cases();
  // Results and cases are paired by index alone, so the counts must agree before the loop reads
  // either list.
  ASSERT_EQ(run.first["args"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& got = run.first["args"][i];
    SCOPED_TRACE(cases[i].args.dump());
    // An empty error text marks a case whose arguments must convert.
    if (cases[i].error.empty())
      EXPECT_TRUE(got.contains("ok")) << got;
    else
      EXPECT_EQ(got["error"], cases[i].error);
  }
  // A raw byte payload has no named keys, so asking it for `s` fails with a message of its own
  // instead of the one for a missing key.
  EXPECT_EQ(run.first["argsBytes"]["error"],
            "invalid args `s` for command `typed`: command typed expected a value for key s but the IPC call used a "
            "bytes payload");
}

TEST(ShellBridge, RepliesFromOtherThreadsAndDroppedInvocationsSettle) {
  SHELL_RUN_OR_SKIP(run);
  EXPECT_EQ(run.first["worker"]["ok"], (json{{"off_main_thread", true}}));
  // A command that lets its invocation go unanswered must still reject, or the page would wait on
  // the promise for good.
  EXPECT_EQ(run.first["dropped"]["error"], "command drop ended without a reply");
}

TEST(ShellBridge, EventsFromAWorkerThreadReachListeners) {
  SHELL_RUN_OR_SKIP(run);
  const json& events = run.first["events"];
  EXPECT_EQ(events["seen"], json::array({{{"event", "tick"}, {"payload", {{"n", 7}}}}}));
  // Channel messages all arrive, in order, before the command's reply.
  EXPECT_EQ(run.first["channel"]["reply"], 5);
  // The reply of 5 above agrees with the five messages here, numbered 0 to 4.
  EXPECT_EQ(run.first["channel"]["messages"], json::parse(R"([{"i":0},{"i":1},{"i":2},{"i":3},{"i":4}])"));
  EXPECT_EQ(events["removed"], json::array()) << "a handler that was unlistened still ran";
  // An event sent without a payload reaches the listener with a null payload, not without the key.
  EXPECT_EQ(events["bare"], json::array({{{"event", "bare"}, {"payload", nullptr}}}));
}

TEST(ShellBridge, PageRunsUnderTheContentSecurityPolicy) {
  SHELL_RUN_OR_SKIP(run);
  EXPECT_EQ(run.first["csp"], (json{{"inline", false}, {"injected", false}, {"evalBlocked", true}}));
  EXPECT_EQ(run.first["location"], "app://ui/index.html");
}

TEST(ShellBridge, ShellCommandsFollowThePagesGrants) {
  SHELL_RUN_OR_SKIP(run);
  const json& s = run.first["shell"];
  // Two kinds of refusal are told apart below: "not allowed" comes from the grants, while "not
  // found" means that the call got past them and no such command exists.
  EXPECT_EQ(s["autostart"]["error"], "plugin:autostart|enable not allowed on window \"main\"");
  EXPECT_EQ(s["setTitle"]["error"], "plugin:window|set_title not allowed on window \"main\"");
  EXPECT_EQ(s["trayTitle"]["error"], "Command plugin:tray|set_title not found") << "granted, not built";
  EXPECT_EQ(s["exit"]["error"], "Command plugin:process|exit not found");
  // The four fullscreen steps depend on each other: off at first, set with a null reply, then on,
  // and off again at the end.
  EXPECT_EQ(s["fullscreenBefore"]["ok"], false);
  EXPECT_TRUE(s["setFullscreen"]["ok"].is_null()) << s["setFullscreen"];
  EXPECT_EQ(s["fullscreenAfter"]["ok"], true);
  EXPECT_EQ(s["fullscreenLast"]["ok"], false);
  EXPECT_EQ(s["resizedListen"]["ok"], "function");
  EXPECT_EQ(s["listenBadArgs"]["error"],
            "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key handler");
  EXPECT_EQ(s["updaterNotFound"]["error"], "the update resource 999 does not exist");
}

TEST(ShellWindow, StaysOnTheApplicationsPages) {
  SHELL_RUN_OR_SKIP(run);
  const json& n = run.first["navigation"];
  EXPECT_EQ(n["stayed"], true);
  EXPECT_EQ(n["href"], "app://ui/index.html");
  EXPECT_NE(n["popup"], "open") << "a new window was opened";
}

TEST(ShellWindow, HasTitleAndSizesOfTheConfiguration) {
  SHELL_RUN_OR_SKIP(run);
  EXPECT_NE(run.xwininfo.find("\"Kelvora\""), std::string::npos) << run.xwininfo;
  // The line break belongs to the search text: without it a width of 9800 would match as well.
  EXPECT_NE(run.xwininfo.find("Width: 980\n"), std::string::npos) << run.xwininfo;
  EXPECT_NE(run.xwininfo.find("Height: 680\n"), std::string::npos) << run.xwininfo;
  EXPECT_NE(run.xprop.find("program specified minimum size: 640 by 480"), std::string::npos) << run.xprop;
  EXPECT_NE(run.xprop.find("_NET_WM_NAME(UTF8_STRING) = \"Kelvora\""), std::string::npos) << run.xprop;
}

TEST(ShellWindow, NavigatingToItsOwnAddressReloadsThePage) {
  SHELL_RUN_OR_SKIP(run);
  EXPECT_EQ(run.url_from_worker, "app://ui/index.html");
  EXPECT_EQ(run.navigate_unknown_window, "no window labelled nosuch");
  EXPECT_EQ(run.navigate_bad_address, "invalid address: ");
  // A null second report means that the page did not load again. This must stop the test before
  // the held reply is looked up in it.
  ASSERT_FALSE(run.second.is_null()) << "the page did not come back after the reload";
  // The reply meant for the first page's held invocation must not settle the new page's one.
  EXPECT_EQ(run.second["held"]["ok"], "fresh");
}

TEST(ShellApp, SetupHookSeesStateServicesAndExecutor) {
  SHELL_RUN_OR_SKIP(run);
  // The hook runs once for the process, although the page is loaded twice in this run.
  EXPECT_EQ(run.setup_runs, 1);
  EXPECT_TRUE(run.setup_on_main_thread);
  // Comparing vectors fixes the order of the services as well as their names.
  EXPECT_EQ(run.services, (std::vector<std::string>{"updater", "process", "autostart"}));
  EXPECT_TRUE(run.autostart_reachable);
  EXPECT_TRUE(run.state_found);
  EXPECT_NE(run.missing_state_error.find("was registered"), std::string::npos) << run.missing_state_error;
  EXPECT_TRUE(run.executor_kept);
}

}  // namespace
}  // namespace kelvora::shell::testing
