/*
 * Checks the text helpers against small tables of raw byte strings and a real environment
 * variable: UTF-8 validation, trimming, cutting by character count, and reading variables as text.
 */
#include "runtime/text.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},           {"plain", true},          {"Zo\xC3\xAB", true},       {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},      {"\xC0\xAF", false},      {"\xE0\x80\xAF", false},   {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xFF", false},   {"a\x80z", false},
  };
  // PrintToString escapes the bytes, so a failure on malformed input still prints legibly.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n x y \n", "x y"},
      {"\xE3\x80\x80Zo\xC3\xAB\xC2\xA0", "Zo\xC3\xAB"},      // ideographic space, no-break space
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},                // zero-width space is not white space
      {"\xC2\x85line\xE2\x80\xA8", "line"},                    // next line, line separator
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, PrefixCountsScalarValuesNotBytes) {
  EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
  EXPECT_EQ(utf8_prefix("ab", 40), "ab");
  // Six bytes hold three characters here, so a limit of 2 keeps four bytes; counting bytes would
  // keep only the first character.
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

TEST(Text, EnvironmentTextMustBeUtf8) {
  ::setenv("KELVORA_TEXT_TEST", "v\xC3\xA4lue", 1);
  EXPECT_EQ(env_text("KELVORA_TEXT_TEST"), "v\xC3\xA4lue");
  ::setenv("KELVORA_TEXT_TEST", "bad\xFF", 1);
  // A value that is set but malformed yields no text, just as an unset one does below; env_is_set
  // tells the two apart.
  EXPECT_FALSE(env_text("KELVORA_TEXT_TEST"));
  EXPECT_TRUE(env_is_set("KELVORA_TEXT_TEST"));
  ::unsetenv("KELVORA_TEXT_TEST");
  EXPECT_FALSE(env_text("KELVORA_TEXT_TEST"));
  EXPECT_FALSE(env_is_set("KELVORA_TEXT_TEST"));
}

}  // namespace
}  // namespace runtime
