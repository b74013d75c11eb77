/*
 * Calls the Dispatcher directly with hand-made invocations and checks both the reply and what the
 * command left behind: the preferences file, the launch-at-login calls, the frame slot or the
 * reconnect target. Each test gets a fresh fixture with its own data folder, App and fake service.
 * Replies are caught by a Responder callback in `invoke`, and json_of turns them into one string,
 * so that success, error and "not handled" can be compared alike.
 */
#include "desktop/startup/dispatcher.h"

#include <gtest/gtest.h>

#include <mutex>

#include <rc-net/session.h>

#include "desktop/app/log.h"
#include "desktop/app/prefs.h"
#include "test_env.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using shell::Reply;

// A launch-at-login service that records its calls and fails when told to.
class FakeAutostart final : public shell::AutostartService {
 public:
  runtime::Result<void> enable() override { return call("enable"); }
  runtime::Result<void> disable() override { return call("disable"); }
  // In call order, including calls that failed, since the name is recorded before fail_with is
  // looked at.
  std::vector<std::string> calls;
  // While set, every call fails with this text; reset() makes calls succeed again.
  std::optional<std::string> fail_with;

 private:
  runtime::Result<void> call(const char* what) {
    calls.push_back(what);
    if (fail_with) return runtime::error(*fail_with);
    return {};
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_app_data(env, tmp.path());
    // The user name shows up in the default device name, "alice's PC".
    env.set("USER", "alice");
  }

  // Invokes a command the way the shell does; the reply, or none when the command was not handled.
  std::optional<Reply> invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // Shared with the responder's callback, so the place for the reply lives as long as any copy
    // of that callback.
    auto got = std::make_shared<std::optional<Reply>>();
    shell::Invocation inv{name, std::move(args), false, "main",
                          shell::Responder(name, [got](Reply r) { *got = std::move(r); }), {}};
    const bool handled = dispatch(inv);
    inv.responder = shell::Responder("", [](Reply) {});  // drop our copy
    if (!handled) return std::nullopt;
    // A handled command has to reply before dispatch returns. Without a reply the result would
    // look like "not handled", and this check tells the two apart.
    EXPECT_TRUE(got->has_value()) << name << " answers inline";
    return *got;
  }

  static std::string json_of(const std::optional<Reply>& r) {
    if (!r) return "(not handled)";
    if (r->kind == Reply::Kind::error) return "error: " + r->text;
    return r->text;
  }

  // Members are destroyed in reverse order, so the folder is removed before the environment is
  // restored. `app` and `autostart` must stay above `dispatch`, whose initializer uses them.
  testing::ScopedEnv env;
  testing::TempDir tmp;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  Dispatcher dispatch{app, autostart};
};

TEST_F(DispatcherTest, UnknownNamesAndOtherLetterCaseAreNotHandled) {
  // Names match exactly: a different letter case, a trailing space or an empty name is enough to
  // miss.
  for (const char* name : {"Engine_status", "ENGINE_STATUS", "nosuch", "", "prefs_get "})
    EXPECT_FALSE(invoke(name)) << name;
}

TEST_F(DispatcherTest, StatusAndPreferencesRead) {
  EXPECT_TRUE(json_of(invoke("engine_status")).starts_with(R"({"product":"Kelvora","version":"0.2.17",)"));
  EXPECT_EQ(json_of(invoke("auth_status")),
            R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})");
  EXPECT_EQ(json_of(invoke("prefs_get")), R"({"auto_available":false,"autostart":false,"device_nickname":""})");
  // An unreadable preferences file gives the same defaults as a missing one, not an error.
  testing::write_file(tmp.path() / "Kelvora" / "prefs.json", "not json");
  EXPECT_EQ(json_of(invoke("prefs_get")), R"({"auto_available":false,"autostart":false,"device_nickname":""})");
}

TEST_F(DispatcherTest, SetDeviceNicknameTrimsCutsAndAnswersTheName) {
  // `saved` and `reply` can differ. In the third case trimming leaves 39 a's, a space and a b, 41
  // characters; the cut to 40 drops the b, so the saved name ends in a space that the reply trims.
  // The limit counts characters, not bytes: 45 two-byte é become 40. A blank name is saved as
  // empty and answered with the default name.
  struct Case {
    std::string name;
    std::string saved;
    std::string reply;
  } cases[] = {
      {"  Zoë's Büro \t", "Zoë's Büro", R"("Zoë's Büro")"},
      {std::string(50, 'x'), std::string(40, 'x'), "\"" + std::string(40, 'x') + "\""},
      {"  " + std::string(39, 'a') + " b", std::string(39, 'a') + " ", "\"" + std::string(39, 'a') + "\""},
      {[] { std::string s; for (int i = 0; i < 45; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }(),
       [] { std::string s = "\""; for (int i = 0; i < 40; ++i) s += "é"; return s + "\""; }()},
      {"   ", "", R"("alice's PC")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(invoke("set_device_nickname", {{"name", c.name}})), c.reply) << c.name;
    EXPECT_EQ(load_prefs().device_nickname, c.saved);
  }
}

TEST_F(DispatcherTest, PrefsSetSwitchesLaunchAtLoginThenSaves) {
  // The nickname is seeded so that the replies below show prefs_set keeping a field it was not
  // given.
  ASSERT_TRUE(save_prefs(Prefs{false, false, "Desk"}).ok());
  EXPECT_EQ(json_of(invoke("prefs_set", {{"autoAvailable", true}, {"autostart", true}})),
            R"({"auto_available":true,"autostart":true,"device_nickname":"Desk"})");
  EXPECT_EQ(json_of(invoke("prefs_set", {{"autoAvailable", true}, {"autostart", false}})),
            R"({"auto_available":true,"autostart":false,"device_nickname":"Desk"})");
  // Compares the whole list, so an extra or repeated call to the service would fail too.
  EXPECT_EQ(autostart->calls, (std::vector<std::string>{"enable", "disable"}));
}

TEST_F(DispatcherTest, PrefsSetFailuresChangeNothingTheyShouldNot) {
  ASSERT_TRUE(save_prefs(Prefs{false, false, "Desk"}).ok());
  // The raw text of the file, so that any rewrite with different content after a failure shows up.
  const std::string before = testing::read_file(tmp.path() / "Kelvora" / "prefs.json");

  // The snake-case key is not the page's: a missing-key error, and launch at login untouched.
  EXPECT_EQ(json_of(invoke("prefs_set", {{"auto_available", true}, {"autostart", true}})),
            "error: invalid args `autoAvailable` for command `prefs_set`: command prefs_set missing required key "
            "autoAvailable");
  EXPECT_TRUE(autostart->calls.empty());

  // The switch is made before the save, so a refusal from the service must leave the file as it
  // was.
  autostart->fail_with = "permission denied";
  EXPECT_EQ(json_of(invoke("prefs_set", {{"autoAvailable", true}, {"autostart", true}})),
            "error: could not change launch-at-login: permission denied");
  EXPECT_EQ(testing::read_file(tmp.path() / "Kelvora" / "prefs.json"), before);

  autostart->fail_with.reset();
  // With all three gone there is no folder to save into. ScopedEnv keeps the first value it saw of
  // each variable, so the originals return even though SetUp had already changed LOCALAPPDATA.
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_EQ(json_of(invoke("prefs_set", {{"autoAvailable", true}, {"autostart", true}})),
            "error: could not save preferences: no config dir");
  EXPECT_EQ(json_of(invoke("set_device_nickname", {{"name", "x"}})),
            "error: could not save preferences: no config dir");
}

TEST_F(DispatcherTest, TakeFrameAnswersBytesOnceAndStampsEveryPull) {
  // Before anything is published the answer is empty bytes, not an error, and the pull is still
  // stamped.
  auto empty = invoke("take_frame");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, Reply::Kind::bytes);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_GT(app->frame_slot->pulled_ms.load(), 0u);

  // The first pull takes the frame out of the slot, so the second one finds it empty again.
  app->frame_slot->publish({0xFF, 0xD8, 0xFF});
  EXPECT_EQ(invoke("take_frame")->bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  EXPECT_TRUE(invoke("take_frame")->bytes.empty());
}

TEST_F(DispatcherTest, ConnectMyDeviceAbortClearsTheTarget) {
  *app->reconnect_target.lock() = ReconnectByCode{"ABC123"};
  // The reply is null whether or not a target was pending, so aborting twice is allowed.
  EXPECT_EQ(json_of(invoke("connect_my_device_abort")), "null");
  EXPECT_FALSE(app->reconnect_target.lock()->has_value());
  EXPECT_EQ(json_of(invoke("connect_my_device_abort")), "null") << "nothing pending is fine";
}

TEST_F(DispatcherTest, ViewerLogNeedsItsLine) {
  EXPECT_EQ(json_of(invoke("viewer_log", {{"line", "canvas started"}})), "null");
  // A number is refused where a string is needed. Only the first 46 characters are compared, which
  // leaves the wording after the command name open.
  EXPECT_EQ(json_of(invoke("viewer_log", {{"line", 5}})).substr(0, 46),
            "error: invalid args `line` for command `viewer");
}

}  // namespace
}  // namespace kelvora
