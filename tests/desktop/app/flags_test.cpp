/*
 * Checks how command-line flags become environment assignments. Parsing is a pure step that
 * returns name and value pairs in argument order, and applying writes those pairs to the process
 * environment. Duplicates are therefore kept in the parsed list, and the last one wins only when
 * they are applied.
 */
#include "desktop/app/flags.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace kelvora {
namespace {

using Args = std::vector<std::string>;
using Out = std::vector<FlagAssignment>;

struct FlagCase {
  const char* name;
  Args args;
  Out expected;
};

// Lets GoogleTest print a failing parameter by its name and not as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const FlagCase& c) { return os << c.name; }

class ParseFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ParseFlags, GivesTheAssignmentsInOrder) {
  EXPECT_EQ(parse_flags(GetParam().args), GetParam().expected);
}

// A value flag always consumes the next argument, whatever it looks like. "--log-file --diag"
// therefore gives RC_LOG_FILE the text "--diag" and sets no RC_DIAG. After "--max-q" an argument
// that is not valid UTF-8 is consumed too but sets nothing, so the "--diag" behind it is still
// read as a flag. The case names become test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFlags,
    ::testing::Values(
        FlagCase{"none", {}, {}},
        FlagCase{"switches", {"--diag", "--force-relay"}, {{"RC_DIAG", "1"}, {"RC_FORCE_RELAY", "1"}}},
        FlagCase{"every_value_flag",
                 {"--synth", "a", "--max-q", "b", "--autohost", "c", "--autoview", "d", "--log-file", "e",
                  "--cpu-used", "f", "--idle-refine", "g", "--playout-delay", "h", "--screen-content", "i"},
                 {{"RC_SYNTH_CAPTURE", "a"}, {"RC_MAX_Q", "b"}, {"RC_AUTOHOST", "c"}, {"RC_AUTOVIEW", "d"},
                  {"RC_LOG_FILE", "e"}, {"RC_CPU_USED", "f"}, {"RC_IDLE_REFINE", "g"},
                  {"RC_PLAYOUT_DELAY", "h"}, {"RC_SCREEN_CONTENT", "i"}}},
        FlagCase{"value_flag_last_sets_nothing", {"--diag", "--log-file"}, {{"RC_DIAG", "1"}}},
        FlagCase{"value_is_taken_even_if_it_looks_like_a_flag", {"--log-file", "--diag"}, {{"RC_LOG_FILE", "--diag"}}},
        FlagCase{"empty_value", {"--synth", ""}, {{"RC_SYNTH_CAPTURE", ""}}},
        FlagCase{"twice_applies_twice", {"--max-q", "10", "--max-q", "20"}, {{"RC_MAX_Q", "10"}, {"RC_MAX_Q", "20"}}},
        FlagCase{"other_case_equals_sign_and_unknown_are_ignored",
                 {"--Diag", "--DIAG", "--diag=1", "-diag", "diag", "--max-q=5", "--verbose", "--force-relay"},
                 {{"RC_FORCE_RELAY", "1"}}},
        FlagCase{"invalid_utf8_argument_is_skipped", {"\xff--diag", "--diag"}, {{"RC_DIAG", "1"}}},
        FlagCase{"invalid_utf8_value_is_consumed_unset", {"--max-q", "\xc3\x28", "--diag"}, {{"RC_DIAG", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyFlags, WritesTheProcessEnvironmentLaterValueWinning) {
  testing::ScopedEnv env;
  env.set("RC_DIAG", "0").set("RC_MAX_Q", "inherited").unset("RC_LOG_FILE").set("RC_CPU_USED", "kept");
  // The last flag has no value, so RC_LOG_FILE must stay unset, and RC_CPU_USED, which no flag
  // mentions, must keep its inherited value.
  const char* argv[] = {"kelvora", "--diag", "--max-q", "10", "--max-q", "20", "--log-file"};
  apply_flags(7, const_cast<char**>(argv));
  EXPECT_STREQ(std::getenv("RC_DIAG"), "1");
  EXPECT_STREQ(std::getenv("RC_MAX_Q"), "20");
  EXPECT_EQ(std::getenv("RC_LOG_FILE"), nullptr);
  EXPECT_STREQ(std::getenv("RC_CPU_USED"), "kept");
}

}  // namespace
}  // namespace kelvora
