/*
 * Checks the shared application state and the JSON texts made from it. Each test builds its own
 * App, changes a slot through its lock and reads the result through a snapshot or status function.
 * The status flags are derived from what the slots hold at that moment, so no separate flag has to
 * be kept in step. The frame slot holds a single image that a pull takes out.
 */
#include "desktop/app/app_state.h"

#include <gtest/gtest.h>

#include <rc-net/session.h>

#include "desktop/app/engine_status.h"
#include "desktop/app/log.h"

namespace kelvora {
namespace {

TEST(AppState, StartsEmpty) {
  App app;
  EXPECT_EQ(auth_status_json(auth_snapshot(app)),
            R"({"signed_in":false,"email":"","enrolled":false,"has_session":false,"advertising":false})");
  EXPECT_EQ(current_session(app), nullptr);
  EXPECT_EQ(app.session_gen->load(), 0u);
  EXPECT_EQ(app.capture_res->load(), 0u);
}

// Either token alone counts as signed in, while has_session needs the server session: the first
// case has only the Google token, the second only the session.
TEST(AppState, AuthSnapshotDerivesEachMember) {
  struct Case {
    std::optional<std::string> id_token, session;
    bool enrolled, advertising;
    const char* expected;
  } cases[] = {
      {"google", std::nullopt, false, false,
       R"({"signed_in":true,"email":"a@b.c","enrolled":false,"has_session":false,"advertising":false})"},
      {std::nullopt, "server", true, false,
       R"({"signed_in":true,"email":"a@b.c","enrolled":true,"has_session":true,"advertising":false})"},
      {std::nullopt, std::nullopt, false, true,
       R"({"signed_in":false,"email":"a@b.c","enrolled":false,"has_session":false,"advertising":true})"},
  };
  for (const auto& c : cases) {
    App app;
    *app.auth.lock() = AuthState{"a@b.c", c.id_token, c.session, std::nullopt, c.enrolled};
    // Advertising is not part of AuthState; it is true while this slot holds a sender. The
    // receiving end is dropped at once here, so the snapshot looks only at whether a sender is
    // present.
    if (c.advertising) *app.presence_tx.lock() = runtime::channel<PresenceCommand>(8).first;
    EXPECT_EQ(auth_status_json(auth_snapshot(app)), c.expected);
  }
}

TEST(AppState, EmailIsEscapedInTheStatusJson) {
  AuthStatus s;
  s.email = "q\"<b>@x";
  EXPECT_EQ(auth_status_json(s),
            R"({"signed_in":false,"email":"q\"<b>@x","enrolled":false,"has_session":false,"advertising":false})");
}

TEST(FrameSlotTest, PullTakesOnlyTheNewestImageAndAlwaysStampsThePull) {
  FrameSlot slot;
  EXPECT_FALSE(slot.pull());
  EXPECT_GT(slot.pulled_ms.load(), 0u) << "an empty pull still stamps";
  EXPECT_EQ(slot.last_frame_ms.load(), 0u);

  // Nothing is queued: the second publish replaces the first, so the next pull gives {4, 5} and
  // the one after it finds the slot empty.
  slot.publish({1, 2, 3});
  slot.publish({4, 5});
  const auto stamp = slot.last_frame_ms.load();
  EXPECT_GT(stamp, 0u);
  EXPECT_EQ(slot.pull(), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_FALSE(slot.pull());
}

TEST(AppState, SessionHeldFromTheSlotOutlivesItsRemoval) {
  App app;
  *app.active_session.lock() = std::make_shared<rc_net::Session>();
  // The returned pointer shares ownership, so clearing the slot neither destroys nor closes a
  // session that a caller is still using.
  auto held = current_session(app);
  app.active_session.lock()->reset();
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->is_closed());
  EXPECT_EQ(current_session(app), nullptr);
}

TEST(EngineStatus, MembersInOrder) {
  App app;
  const std::string status = engine_status_json(app);
  EXPECT_TRUE(status.starts_with(
      R"({"product":"Kelvora","version":"0.2.17","platform":"linux","can_host":true,"signal_url":")"))
      << status;
  // The value of signal_url is left open, so the text is matched as a fixed start and a fixed
  // remainder around it.
  EXPECT_NE(status.find(R"(","log_path":")" + log_path() + R"(","build":"unknown","session_active":false})"),
            std::string::npos)
      << status;
  *app.active_session.lock() = std::make_shared<rc_net::Session>();
  EXPECT_TRUE(engine_status_json(app).ends_with(R"("session_active":true})"));
}

}  // namespace
}  // namespace kelvora
