/*
 * Checks how text settings become rate control choices: which controller runs, the relay cap, idle
 * refinement and the quantizer limit. Most tests pass raw text, or no value at all, straight to
 * the parsing functions, so they need no environment. The last test sets real variables and goes
 * through the wrappers that read them. Unusable text gives the same default as an unset variable.
 */
#include "desktop/ratectl/rate_control_env.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace kelvora::ratectl {
namespace {

using Raw = std::optional<std::string_view>;

TEST(RateControlEnv, NumbersAreTrimmedDecimalsWithOneSignAndNoOverflow) {
  // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  // The last row has a no-break space before and an em space after the number, so trimming covers
  // more than ASCII blanks.
  struct Case {
    std::string_view raw;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"42", 42},          {" 42\t", 42},      {"+42", 42},     {"-7", -7},         {"0", 0},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt}, {"-", std::nullopt}, {"+-5", std::nullopt}, {"--5", std::nullopt},
      {"4 2", std::nullopt}, {"42k", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
      {"\u00a042\u2003", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_i32(c.raw), c.value) << '"' << c.raw << '"';
}

// Two spellings are accepted, all lower case and all upper case. Unlike the numbers, this text is
// not trimmed, so a stray blank selects the delay-based controller.
TEST(RateControlEnv, OnlyExactAbrSelectsTheLossBasedController) {
  EXPECT_EQ(controller_from_text("abr"), Controller::LossBased);
  EXPECT_EQ(controller_from_text("ABR"), Controller::LossBased);
  for (Raw raw : {Raw{}, Raw{"Abr"}, Raw{" abr"}, Raw{"abr "}, Raw{"gcc"}, Raw{""}})
    EXPECT_EQ(controller_from_text(raw), Controller::DelayBased) << raw.value_or("unset");
}

TEST(RateControlEnv, ControllerLineShowsTheRawValueOrUnset) {
  // The raw text is echoed untrimmed, so the blank that made " abr" fail to match stays visible in
  // the line.
  EXPECT_EQ(controller_line(Controller::LossBased, "abr"), "[cc] controller = abr (loss-based) (RC_CC=abr)");
  EXPECT_EQ(controller_line(Controller::DelayBased, " abr"), "[cc] controller = gcc (delay-based) (RC_CC= abr)");
  EXPECT_EQ(controller_line(Controller::DelayBased, std::nullopt),
            "[cc] controller = gcc (delay-based) (RC_CC=unset)");
}

TEST(RateControlEnv, RelayCapIsAPositiveValueElse5000) {
  EXPECT_EQ(relay_cap_from_text("3000"), 3000);
  EXPECT_EQ(relay_cap_from_text(" +1 "), 1);
  for (Raw raw : {Raw{}, Raw{"0"}, Raw{"-3000"}, Raw{"fast"}, Raw{"99999999999"}, Raw{""}})
    EXPECT_EQ(relay_cap_from_text(raw), 5000) << raw.value_or("unset");
}

TEST(RateControlEnv, IdleRefineIsOnUnlessSwitchedOff) {
  for (Raw raw : {Raw{"0"}, Raw{"false"}, Raw{"off"}, Raw{" off\n"}})
    EXPECT_FALSE(idle_refine_from_text(raw)) << *raw;
  // The text is trimmed, but case and spelling must match: "OFF", "no" and "00" leave the
  // refinement on.
  for (Raw raw : {Raw{}, Raw{"1"}, Raw{"OFF"}, Raw{"no"}, Raw{""}, Raw{"00"}})
    EXPECT_TRUE(idle_refine_from_text(raw)) << raw.value_or("unset");
}

TEST(RateControlEnv, MaxQIsTwoToSixtyThreeElseNoneAndTheBaseFallsBackTo63) {
  EXPECT_EQ(rc_max_q_from_text(" 40 "), 40);
  EXPECT_EQ(rc_max_q_from_text("2"), 2);
  EXPECT_EQ(rc_max_q_from_text("63"), 63);
  // 0 means that no limit is set; max_q_base then turns it into 63.
  for (Raw raw : {Raw{}, Raw{"1"}, Raw{"64"}, Raw{"-40"}, Raw{"q"}}) EXPECT_EQ(rc_max_q_from_text(raw), 0);
  EXPECT_EQ(max_q_base(40), 40);
  EXPECT_EQ(max_q_base(0), 63);
}

TEST(RateControlEnv, WrappersReadTheProcessEnvironment) {
  testing::ScopedEnv env;
  env.set("RC_CC", "ABR").set("RC_RELAY_CAP", " 3000").set("RC_IDLE_REFINE", "false").set("RC_MAX_Q", "50");
  EXPECT_EQ(controller_from_env(), Controller::LossBased);
  EXPECT_EQ(relay_cap_from_env(), 3000);
  EXPECT_FALSE(idle_refine_from_env());
  EXPECT_EQ(rc_max_q_from_env(), 50);
  // The byte 0xff is not valid UTF-8 text; it must lead to the default controller like other
  // unknown values.
  env.set("RC_CC", "\xff").unset("RC_RELAY_CAP").unset("RC_IDLE_REFINE").unset("RC_MAX_Q");
  EXPECT_EQ(controller_from_env(), Controller::DelayBased);
  EXPECT_EQ(relay_cap_from_env(), 5000);
  EXPECT_TRUE(idle_refine_from_env());
  EXPECT_EQ(rc_max_q_from_env(), 0);
}

}  // namespace
}  // namespace kelvora::ratectl
