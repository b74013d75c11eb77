/*
 * Pins how preferences are parsed, written and read back, and which device name follows from them.
 * A table feeds raw text straight to `parse_prefs`; the `PrefsFile` tests go through a real file
 * in a temporary folder that the fixture makes the app's data folder. That lets them compare exact
 * bytes, make the replace step fail and take the folder away.
 */
#include "desktop/app/prefs.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Prefs> expected;  // nullopt: rejected (the loader then gives the defaults)
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

class ParsePrefs : public ::testing::TestWithParam<ParseCase> {};

// Comparing whole optionals keeps rejection apart from defaults: an empty text must give nullopt,
// while `{}` must give `Prefs{}`.
TEST_P(ParsePrefs, ReadsStrictly) { EXPECT_EQ(parse_prefs(GetParam().text), GetParam().expected); }

// `Prefs` is filled as auto_available, autostart, device_nickname, which is also the order of the
// array form: `[false,true]` sets autostart and leaves the nickname empty. A repeated known member
// is refused, but repeats inside an ignored one pass, as in `y`. The names become test names, so
// they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePrefs,
    ::testing::Values(
        ParseCase{"empty_text", "", std::nullopt},
        ParseCase{"empty_object", "{}", Prefs{}},
        ParseCase{"only_autostart", R"({"autostart":true})", Prefs{false, true, ""}},
        ParseCase{"any_order_and_blanks", " \r\n\t{\"device_nickname\":\"Desk\",\"auto_available\":true}\n ",
                  Prefs{true, false, "Desk"}},
        ParseCase{"extra_members_of_any_type",
                  R"({"x":1,"autostart":true,"y":{"z":[null,{"a":1,"a":2}]},"w":null})", Prefs{false, true, ""}},
        ParseCase{"duplicate_member", R"({"autostart":true,"autostart":false})", std::nullopt},
        ParseCase{"flag_as_number", R"({"autostart":1})", std::nullopt},
        ParseCase{"flag_as_null", R"({"auto_available":null})", std::nullopt},
        ParseCase{"nickname_not_a_string", R"({"device_nickname":5})", std::nullopt},
        ParseCase{"trailing_text", R"({"autostart":true}x)", std::nullopt},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"autostart\":true}", std::nullopt},
        ParseCase{"invalid_utf8", "{\"device_nickname\":\"\xff\"}", std::nullopt},
        ParseCase{"array_form", R"([true,false,"N"])", Prefs{true, false, "N"}},
        ParseCase{"short_array_form", R"([false,true])", Prefs{false, true, ""}},
        ParseCase{"array_too_long", R"([false,true,"N",1])", std::nullopt},
        ParseCase{"array_wrong_type", R"(["yes"])", std::nullopt},
        ParseCase{"other_json_value", "true", std::nullopt},
        ParseCase{"non_ascii_nickname", R"({"device_nickname":"Zoë's Büro"})", Prefs{false, false, "Zoë's Büro"}}),
    [](const auto& info) { return std::string(info.param.name); });

class PrefsFile : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_app_data(env, tmp.path()); }
  // Spelled out rather than taken from `prefs_path()`, so reading it after a save also pins where
  // the file goes.
  fs::path file() const { return tmp.path() / "Kelvora" / "prefs.json"; }
  ScopedEnv env;
  TempDir tmp;
};

TEST_F(PrefsFile, SaveWritesThePrettyFormInFieldOrder) {
  // The old file has autostart true, so the false expected below shows that a save replaces
  // members and merges nothing.
  write_file(file(), R"({"device_nickname":"old","autostart":true})");
  ASSERT_TRUE(save_prefs(Prefs{true, false, "Zoë \"W\""}).ok());
  EXPECT_EQ(read_file(file()),
            "{\n  \"auto_available\": true,\n  \"autostart\": false,\n  \"device_nickname\": \"Zoë \\\"W\\\"\"\n}");
  EXPECT_EQ(load_prefs(), (Prefs{true, false, "Zoë \"W\""}));
  EXPECT_EQ(prefs_to_compact_json(load_prefs()),
            R"({"auto_available":true,"autostart":false,"device_nickname":"Zoë \"W\""})");
}

TEST_F(PrefsFile, UnreadableFileGivesDefaultsAndIsLeftUntilTheNextSave) {
  EXPECT_EQ(load_prefs(), Prefs{}) << "no file";
  const std::string broken = "{\"autostart\": tru";
  write_file(file(), broken);
  EXPECT_EQ(load_prefs(), Prefs{});
  EXPECT_EQ(read_file(file()), broken);
  ASSERT_TRUE(save_prefs(Prefs{false, true, ""}).ok());
  EXPECT_EQ(load_prefs(), (Prefs{false, true, ""}));
}

TEST_F(PrefsFile, FailedReplaceLeavesTheOldFileWholeAndNoTemporary) {
  const std::string before = prefs_to_pretty_json(Prefs{true, true, "keep me"});
  write_file(file(), before);
  // The callback takes the place of the step that moves the new file over the old one, and reports
  // failure through `ec` without touching either path.
  const auto result = save_prefs_to(file(), Prefs{false, false, "new"},
                                    [](const fs::path&, const fs::path&, std::error_code& ec) {
                                      ec = std::make_error_code(std::errc::io_error);
                                    });
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(read_file(file()), before);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST_F(PrefsFile, WithoutAnyDataFolderLoadsDefaultsAndSavesFail) {
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_FALSE(prefs_path());
  EXPECT_EQ(load_prefs(), Prefs{});
  const auto result = save_prefs(Prefs{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no config dir");
}

// The trimmed nickname wins; U+3000 counts as white space, so a blank one falls through to the
// user name. A USER that is unset or not valid UTF-8 gives way to USERNAME, but a blank USER ends
// the search with "This PC" even though bob is there. User names aren't trimmed, hence "bob 's
// PC".
TEST_F(PrefsFile, DeviceNameFallbacks) {
  struct Case {
    const char* nickname;
    const char* user;      // nullptr: unset
    const char* username;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {"  Zoë  ", "alice", nullptr, "Zoë"},
      {"\u3000 \t", "alice", nullptr, "alice's PC"},
      {"", nullptr, "bob", "bob's PC"},
      {"", "\xff", "bob", "bob's PC"},
      {"", " ", "bob", "This PC"},
      {"", nullptr, nullptr, "This PC"},
      {"", nullptr, "bob ", "bob 's PC"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_prefs(Prefs{false, false, c.nickname}).ok());
    // Each row sets or unsets both variables, since a value left by the row before would change
    // the outcome.
    if (c.user) env.set("USER", c.user);
    else env.unset("USER");
    if (c.username) env.set("USERNAME", c.username);
    else env.unset("USERNAME");
    EXPECT_EQ(device_name(), c.expected) << "nickname '" << c.nickname << "'";
  }
}

}  // namespace
}  // namespace kelvora
