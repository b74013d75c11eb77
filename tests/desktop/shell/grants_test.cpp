// The page's grants: what the window "main" may call of the shell's commands.
#include <gtest/gtest.h>

#include <map>

#include "desktop/shell/grants.h"

namespace kelvora::shell {
namespace {

// Builds a fresh authority from the page's real grants, so the tests check the list the shell
// ships and not a sample.
GrantAuthority authority() { return GrantAuthority(page_grants()); }

TEST(PageGrants, CoverNinetyNineCommandsInTheirNamespaces) {
  std::map<std::string, int> per_namespace;
  auto granted = authority().granted_commands();
  // Reading through the optional relies on granted names having the "plugin:" form; for any other
  // name shell_command_parts returns nullopt.
  for (const auto& command : granted) per_namespace[shell_command_parts(command)->first] += 1;
  EXPECT_EQ(granted.size(), 99u);
  EXPECT_EQ(per_namespace, (std::map<std::string, int>{{"app", 8},   {"event", 4},   {"image", 5},     {"menu", 22},
                                                       {"path", 8},  {"resources", 1}, {"tray", 12},   {"webview", 4},
                                                       {"window", 29}, {"process", 2}, {"updater", 4}}));
  // The manifests list what exists, the grants what the page may call: of 78 window commands 29
  // are granted, and of the three for autostart none.
  std::map<std::string, std::size_t> known;
  for (const auto& m : permission_manifests()) known[m.command_namespace] = m.commands.size();
  EXPECT_EQ(known["app"], 15u);
  EXPECT_EQ(known["webview"], 18u);
  EXPECT_EQ(known["window"], 78u);
  EXPECT_EQ(known["autostart"], 3u);
}

TEST(PageGrants, AdmitWhatThePageCallsAndRefuseTheRest) {
  auto grants = authority();
  struct Case {
    const char* command;
    const char* window;
    bool admitted;
  } cases[] = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      {"plugin:window|set_fullscreen", "main", true},
      {"plugin:window|is_fullscreen", "main", true},
      {"plugin:updater|check", "main", true},
      {"plugin:updater|download_and_install", "main", true},
      {"plugin:process|restart", "main", true},
      {"plugin:tray|set_title", "main", true},       // granted, although the program shows no tray
      {"plugin:window|set_title", "main", false},    // the window's setters stay refused
      {"plugin:window|set_size", "main", false},
      {"plugin:window|close", "main", false},
      {"plugin:window|maximize", "main", false},
      {"plugin:autostart|enable", "main", false},    // launch at login only through prefs_set
      {"plugin:autostart|is_enabled", "main", false},
      {"plugin:nosuch|thing", "main", false},
      {"plugin:event|listen", "other", false},       // another window gets none of them
      {"plugin:window|is_fullscreen", "other", false},
      {"plugin:updater|check", "mainly", false},
  };
  for (const auto& c : cases) {
    // check() returns the reason for a refusal and nullopt when the call is admitted, hence the
    // negation below. The last argument tells local content from remote.
    auto refused = grants.check(c.command, c.window, true);
    EXPECT_EQ(!refused.has_value(), c.admitted) << c.command << " in " << c.window;
    if (refused) {
      EXPECT_NE(refused->find(c.command), std::string::npos) << "the refusal names the command: " << *refused;
    }
  }
  // Goes through the full list of grants, so a grant added later is also held to the rule:
  // admitted in "main" for local content, refused in another window or for remote content.
  for (const auto& command : grants.granted_commands()) {
    EXPECT_FALSE(grants.check(command, "main", true).has_value()) << command;
    EXPECT_TRUE(grants.check(command, "other", true).has_value()) << command;
    EXPECT_TRUE(grants.check(command, "main", false).has_value()) << command << " for remote content";
  }
  EXPECT_EQ(*grants.check("plugin:window|set_title", "main", true), "plugin:window|set_title not allowed on window \"main\"");
}

TEST(PageGrants, IsFullscreenCarriesTwoEqualGrants) {
  auto grants = authority();
  EXPECT_EQ(grants.grants_for("plugin:window|is_fullscreen"), 2u);
  EXPECT_EQ(grants.grants_for("plugin:window|set_fullscreen"), 1u);
  // The grants do not differ in window or locality, so the second one for is_fullscreen widens
  // nothing.
  for (const auto& g : page_grants()) {
    EXPECT_TRUE(g.local_only);
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.webviews.empty());
  }
}

// `*` stands for any run of characters, an empty one included, and `?` for exactly one. In "a*b*c"
// against "axxbyc" the stars take "xx" and "y". "m?in" fails on "mn" because `?` uses up the n and
// nothing is left for "in". The whole label must match, with case, so "main" does not admit
// "main2".
TEST(GlobMatch, MatchesWindowLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true},  {"main", "main2", false}, {"main", "Main", false}, {"*", "", true},
               {"m*", "main", true},    {"*n", "main", true},     {"m?in", "main", true}, {"m?in", "mn", false},
               {"a*b*c", "axxbyc", true}, {"a*b*c", "axxbyd", false}, {"", "", true},  {"", "x", false}};
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(ShellCommandParts, SplitsNamespaceAndCommand) {
  EXPECT_EQ(shell_command_parts("plugin:window|set_fullscreen"),
            (std::pair<std::string, std::string>{"window", "set_fullscreen"}));
  EXPECT_EQ(shell_command_parts("engine_status"), std::nullopt);
  // Without a bar the command part is empty, but the name still counts as a shell command, unlike
  // one without the prefix.
  EXPECT_EQ(shell_command_parts("plugin:odd"), (std::pair<std::string, std::string>{"odd", ""}));
}

}  // namespace
}  // namespace kelvora::shell
