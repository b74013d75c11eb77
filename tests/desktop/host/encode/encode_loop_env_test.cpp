// The encode loop's environment settings.
#include <desktop/host/encode/encode_loop_env.h>

#include <gtest/gtest.h>

namespace kelvora {
namespace {

// The same text goes through four parsers with different limits. "17" is too large for cpu_used,
// which falls back to -4, yet it is a valid key frame percentage; "-16" is the reverse. "3" fits
// both but gives 0 for screen content, where "2" is kept.
TEST(EncodeLoopEnv, Settings) {
  struct Case {
    std::optional<std::string_view> raw;
    std::uint32_t fps;
    std::int32_t cpu_used;
    std::int32_t kf_pct;
    std::int32_t screen;
  } cases[] = {
      {std::nullopt, 30, -4, 300, 0},
      {" 60 ", 60, -4, 60, 0},
      {"+60", 60, -4, 60, 0},
      {"60fps", 30, -4, 300, 0},
      {"59", 30, -4, 59, 0},
      {"17", 30, -4, 17, 0},
      {"-16", 30, -16, 300, 0},
      {"16", 30, 16, 16, 0},
      {"2", 30, 2, 2, 2},
      {"3", 30, 3, 3, 0},
      {"0", 30, 0, 0, 0},
      {"-1", 30, -1, 300, 0},
      {"x", 30, -4, 300, 0},
      {"99999999999", 30, -4, 300, 0},
  };
  for (const auto& c : cases) {
    // An unset variable has no text, so failures show a placeholder for it.
    const std::string shown(c.raw.value_or("<unset>"));
    EXPECT_EQ(fps_from_text(c.raw), c.fps) << shown;
    EXPECT_EQ(cpu_used_from_text(c.raw), c.cpu_used) << shown;
    EXPECT_EQ(kf_max_pct_from_text(c.raw), c.kf_pct) << shown;
    EXPECT_EQ(screen_content_from_text(c.raw), c.screen) << shown;
  }
}

}  // namespace
}  // namespace kelvora
