/*
 * Decodes command arguments from hand-built invocations, with no page involved, and checks the
 * values or the exact error text. The responder of an invocation stores its replies in a Captured,
 * which the test then inspects. A failed arg call has already sent the error itself and returns
 * empty, so the command must simply stop; that is why the tests expect exactly one reply.
 */
#include <gtest/gtest.h>

#include "arg_cases.h"

namespace kelvora::shell::testing {
namespace {

using nlohmann::json;

struct Captured {
  std::vector<Reply> replies;
  Responder responder(const std::string& command) {
    // The callback keeps a pointer to this object, so a Captured must stay in place and outlive
    // the invocation; the tests declare it first for that reason.
    return Responder(command, [this](Reply r) { replies.push_back(std::move(r)); });
  }
};

Invocation invocation(Captured& captured, json args, bool bytes = false) {
  return Invocation{"typed", std::move(args), bytes, "main", captured.responder("typed"), AppHandle()};
}

TEST(Arguments, DecodeOrAnswerTheShellsError) {
  for (const auto& c : bridge_arg_cases()) {
    SCOPED_TRACE(c.args.dump());
    Captured captured;
    {
      // The inner scope destroys the invocation before the replies are counted, so a further reply
      // sent during destruction would be noticed too.
      auto inv = invocation(captured, c.args);
      answer_typed(inv);
    }
    ASSERT_EQ(captured.replies.size(), 1u);
    if (c.error.empty()) {
      // Only the kind is checked here; the decoded values are compared in
      // ValuesKeepTheirTypeAndRangeLimits.
      EXPECT_EQ(captured.replies[0].kind, Reply::Kind::json);
    } else {
      EXPECT_EQ(captured.replies[0].kind, Reply::Kind::error);
      EXPECT_EQ(captured.replies[0].text, c.error);
    }
  }
}

TEST(Arguments, AChannelIsThePagesMarkedObject) {
  struct Case {
    json value;
    std::string error;  // empty: a channel with id 7
  };
  const std::string prefix = "invalid args `frames` for command `typed`: ";
  // Only a string with the marker followed by an id passes. The marker alone, the id alone, and an
  // object with the marker as its key are all refused.
  const std::vector<Case> cases = {
      {"__CHANNEL__:7", ""},
      {"__CHANNEL__:", prefix + "invalid type: string \"__CHANNEL__:\", expected a channel"},
      {"7", prefix + "invalid type: string \"7\", expected a channel"},
      {json::object(), prefix + "invalid type: map, expected a channel"},
      {{{"__CHANNEL__", 7}}, prefix + "invalid type: map, expected a channel"},
      {7, prefix + "invalid type: integer `7`, expected a channel"},
      {nullptr, prefix + "invalid type: null, expected a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Captured captured;
    auto inv = invocation(captured, {{"frames", c.value}});
    auto channel = arg<Channel>(inv, "frames");
    if (c.error.empty()) {
      ASSERT_TRUE(channel);
      // The id stays text, "7" and not the number 7.
      EXPECT_EQ(channel->id, "7");
      // Successful decoding sends nothing, which leaves the one reply to the command.
      EXPECT_TRUE(captured.replies.empty());
    } else {
      EXPECT_FALSE(channel);
      ASSERT_EQ(captured.replies.size(), 1u);
      EXPECT_EQ(captured.replies[0].text, c.error);
    }
  }
  // The table above always sets "frames", so the missing key is tried separately.
  Captured captured;
  auto inv = invocation(captured, json::object());
  EXPECT_FALSE(arg<Channel>(inv, "frames"));
  ASSERT_EQ(captured.replies.size(), 1u);
  EXPECT_EQ(captured.replies[0].text, prefix + "command typed missing required key frames");
}

TEST(Arguments, ValuesKeepTheirTypeAndRangeLimits) {
  Captured captured;
  // -1e300 lies far beyond the range of a float, so it survives only if f is carried as a double.
  // The defaults of typed_args already put c, d and p at a limit of their types.
  auto inv = invocation(captured, typed_args({{"f", -1e300}}));
  answer_typed(inv);
  ASSERT_EQ(captured.replies.size(), 1u);
  // Comparing parsed JSON makes the order of the keys in the reply irrelevant.
  EXPECT_EQ(json::parse(captured.replies[0].text),
            (json{{"s", "x"}, {"b", true}, {"f", -1e300}, {"c", 65535}, {"d", -2147483648LL}, {"p", 4294967295LL}}));
}

TEST(Arguments, BytesPayloadAndNonObjectArguments) {
  // Each error names s because it is decoded first and the command stops there. The bytes case
  // also has an empty object, yet gets its own message instead of the missing-key one, so the flag
  // decides before the key does.
  struct Case {
    json args;
    bool bytes;
    std::string error;
  } cases[] = {
      {json::object(), true,
       "invalid args `s` for command `typed`: command typed expected a value for key s but the IPC call used a bytes "
       "payload"},
      {json(nullptr), false, "invalid args `s` for command `typed`: command typed missing required key s"},
      {json::array({1, 2}), false, "invalid args `s` for command `typed`: command typed missing required key s"},
      {json("s"), false, "invalid args `s` for command `typed`: command typed missing required key s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Captured captured;
    {
      auto inv = invocation(captured, c.args, c.bytes);
      answer_typed(inv);
    }
    ASSERT_EQ(captured.replies.size(), 1u);
    EXPECT_EQ(captured.replies[0].text, c.error);
  }
}

}  // namespace
}  // namespace kelvora::shell::testing
