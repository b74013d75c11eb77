/*
 * Checks the JSON form of input messages in both directions, and the reading of a host's hello.
 * The writer's text is compared byte for byte, and the round trip feeds that text back to the
 * reader. The reader's tables go from accepted spellings through refusals to exact error texts,
 * which fix the order of its checks: JSON syntax, object or array, tag, then fields. A separate
 * reader handles the hello and answers with no value for other text. The tests share no state;
 * tables of cases drive nearly everything.
 */
#include "rc-net/input_msg.h"
#include "rc-net/peer_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace rc_net {
namespace {

using namespace input;

// The rows fix the number format as well as the order: whole floating-point values keep their
// ".0", and 0.1f is written as 0.1, not with the digits of its double value. Optional members
// without a value are left out instead of written as null. A NaN coordinate does become null,
// which the reader refuses for `x`, so such a message does not survive a round trip.
TEST(InputMsgWriter, CompactMembersInDeclarationOrder) {
  struct Case {
    InputMsg msg;
    const char* json;
  } cases[] = {
      {Mouse{0.5, 1.0, "move", "left"}, R"({"t":"m","x":0.5,"y":1.0,"kind":"move","button":"left"})"},
      {Mouse{0.0, 0.25, "d\"o\\wn\n", "right"}, R"({"t":"m","x":0.0,"y":0.25,"kind":"d\"o\\wn\n","button":"right"})"},
      {Key{36, true}, R"({"t":"k","code":36,"down":true})"},
      {Scroll{-3, 24}, R"({"t":"s","dx":-3,"dy":24})"},
      {Text{"é✓"}, R"({"t":"u","s":"é✓"})"},
      {SetRes{1080}, R"({"t":"r","p":1080})"},
      {Stats{29.5f, 3, 0, std::nullopt, std::nullopt}, R"({"t":"n","fps":29.5,"lost":3,"jb":0})"},
      {Stats{30.0f, 0, 12, 1, 45}, R"({"t":"n","fps":30.0,"lost":0,"jb":12,"rl":1,"rtt":45})"},
      {Stats{0.1f, 0, 0, std::nullopt, 7}, R"({"t":"n","fps":0.1,"lost":0,"jb":0,"rtt":7})"},
      {Kf{}, R"({"t":"q"})"},
      {Mouse{std::nan(""), 0.5, "move", "left"}, R"({"t":"m","x":null,"y":0.5,"kind":"move","button":"left"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_msg_json(c.msg), c.json);
  // The lengths are those of the text without any blanks: {"t":"q"} is nine bytes.
  EXPECT_EQ(input_msg_json(Key{36, true}).size(), 31u);
  EXPECT_EQ(input_msg_json(Kf{}).size(), 9u);
}

TEST(InputMsgReader, RoundTripsEveryVariant) {
  // The values sit at the edges: the largest 16-bit key code, both ends of the 32-bit integers, a
  // quote, a backslash and a control character that need escaping, and an `rl` of 0, which must
  // not be confused with an absent one.
  const InputMsg all[] = {Mouse{0.125, 0.875, "drag", "right"}, Key{65535, false}, Scroll{INT32_MIN, INT32_MAX},
                          Text{"a\"b\\c\u0001"}, SetRes{UINT32_MAX}, Stats{59.9f, 1, 2, 0, 3}, Kf{}};
  for (const auto& msg : all) {
    auto back = deserialize_input_msg(input_msg_json(msg));
    // The result may be dereferenced only after this check, so a failure ends the test here.
    ASSERT_TRUE(back.ok()) << input_msg_json(msg) << ": " << back.error();
    EXPECT_EQ(*back, msg) << input_msg_json(msg);
  }
}

// Members may come in any order, and unknown ones are skipped even when repeated. Null for an
// optional field means absent, and a floating-point field also takes an integer or an exponent:
// 2.5e1 is 25. In the array form the tag comes first and the fields follow by position; only
// optional ones at the end may be missing, so "n" takes three to five.
TEST(InputMsgReader, AcceptsWhatTheSenderMayWrite) {
  struct Case {
    const char* text;
    InputMsg expected;
  } cases[] = {
      {R"({"kind":"up","button":"left","y":1,"x":0,"t":"m"})", Mouse{0, 1, "up", "left"}},
      {" \t\r\n{\"t\":\"k\",\"down\":true,\"code\":36,\"extra\":[1,{\"x\":2}]}\n ", Key{36, true}},
      {R"({"t":"n","fps":30,"lost":0,"jb":0,"rl":null})", Stats{30.0f, 0, 0, std::nullopt, std::nullopt}},
      {R"({"t":"n","fps":2.5e1,"lost":0,"jb":0,"rtt":null,"rl":1})", Stats{25.0f, 0, 0, 1, std::nullopt}},
      {R"({"t":"q","anything":"else","t2":5})", Kf{}},
      {R"(["q"])", Kf{}},
      {R"(["k",36,true])", Key{36, true}},
      {R"(["n",29.5,0,0])", Stats{29.5f, 0, 0, std::nullopt, std::nullopt}},
      {R"(["n",29.5,0,0,1])", Stats{29.5f, 0, 0, 1, std::nullopt}},
      {R"(["n",29.5,0,0,1,20])", Stats{29.5f, 0, 0, 1, 20}},
      {R"({"t":"u","s":"x","s2":"y","other":1,"other":2})", Text{"x"}},
  };
  for (const auto& c : cases) {
    auto got = deserialize_input_msg(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// Integer fields are judged by spelling as well as value: 36.0 and 1e3 are refused although they
// are whole. Ranges follow the field's type, so `code` ends at 65535 and `rl` at 255. Tags are
// case-sensitive, and text after the value is refused even when it is valid JSON itself.
TEST(InputMsgReader, RejectsEverythingElse) {
  for (const char* text : {
           "", " ", "null", "true", "5", R"("m")", "[]", "{}",
           R"({"t":"hi","ver":"0.2.17"})", R"({"t":"hb"})", R"({"t":"abr"})", R"({"t":"cc"})",  // host texts
           R"({"t":"M","x":0,"y":0,"kind":"move","button":"left"})", R"({"t":1})",
           R"({"t":"k","code":36,"down":true,"t":"k"})",                // second "t"
           R"({"t":"k","code":36,"code":37,"down":true})",             // field twice
           R"({"t":"k","code":70000,"down":true})", R"({"t":"k","code":36})", R"({"t":"k","code":-1,"down":true})",
           R"({"t":"k","code":36.0,"down":true})", R"({"t":"k","code":36,"down":1})",
           R"({"t":"r","p":1080.0})", R"({"t":"r","p":1e3})", R"({"t":"r","p":-720})",
           R"({"t":"n","fps":30,"lost":2.0,"jb":0})", R"({"t":"n","fps":30,"lost":0,"jb":0,"rl":256})",
           R"({"t":"n","fps":1e39,"lost":0,"jb":0})",  // beyond a float: it would be written as null
           R"({"t":"s","dx":2147483648,"dy":0})", R"({"t":"u","s":5})", R"({"t":"m","x":null,"y":0.5,"kind":"move","button":"left"})",
           R"({"t":"q"}x)", R"({"t":"q"} {"t":"q"})", R"(["q",1])", R"(["n",29.5,0])", R"(["k",36,true,1])", R"([1])",
       })
    EXPECT_FALSE(deserialize_input_msg(text).ok()) << text;
}


// A text with several faults reports the one checked first. With "down":1 and `code` given twice,
// the repeat of `code` is reported and the wrong kind of `down` is not. With two tags in an object
// that is never closed, the syntax error comes first. A number too large for a double, such as
// 1e400, spoils the whole text even in a member that would be skipped.
TEST(InputMsgReader, EachRejectionSaysWhy) {
  struct Case {
    // A std::string rather than a pointer, because one case contains a NUL byte: nine bytes of
    // JSON, the NUL and an x make the length of 11 given there.
    std::string text;
    const char* error;
  } cases[] = {
      // Not JSON, or more than one value: nothing else is judged.
      {"", "not one JSON value"},
      {R"({"t":"q"}x)", "not one JSON value"},
      {R"({"t":"q","t":"q")", "not one JSON value"},
      {R"({"t":"q","n":1e400})", "not one JSON value"},
      {R"({"t":"q","n":1)" + std::string(400, '0') + "e-10}", "not one JSON value"},  // 1e390
      {"{\"t\":\"q\",\"s\":\"\xff\"}", "not one JSON value"},
      {R"({"t":"q","s":"\udc00"})", "not one JSON value"},
      {"\xEF\xBB\xBF{\"t\":\"q\"}", "not one JSON value"},  // only blanks may stand around the value
      {std::string("{\"t\":\"q\"}\0x", 11), "not one JSON value"},  // a NUL byte does not end the text
      {"5", "not an object or array"},
      {R"("m")", "not an object or array"},
      // The tag.
      {"{}", "missing field `t`"},
      {"[]", "missing field `t`"},
      {R"({"t":"k","code":36,"down":true,"t":"k"})", "duplicate field `t`"},
      {R"({"t":"q","t":5})", "duplicate field `t`"},
      {R"({"t":1})", "`t` is not a string"},
      {R"([["q"]])", "`t` is not a string"},
      {R"({"t":"hb"})", "unknown variant `hb`"},
      {R"(["M"])", "unknown variant `M`"},
      // Fields: a repeat is found before a wrong kind, in declaration order.
      {R"({"t":"k","down":1,"code":36,"code":37})", "duplicate field `code`"},
      {R"({"t":"k","down":true,"down":false,"code":36,"code":37})", "duplicate field `code`"},
      {R"({"t":"k","down":true})", "missing field `code`"},
      {R"({"t":"n","fps":30,"jb":0})", "missing field `lost`"},
      {R"({"t":"m","x":"0","y":0,"kind":"move","button":"left"})", "`x` is not a number"},
      {R"({"t":"m","x":0,"y":0,"kind":1,"button":"left"})", "`kind` is not a string"},
      {R"({"t":"k","code":36,"down":1})", "`down` is not a boolean"},
      {R"(["k",36,"true"])", "`down` is not a boolean"},
      {R"({"t":"k","code":70000,"down":true})", "`code` is out of range"},
      {R"({"t":"k","code":-1,"down":true})", "`code` is out of range"},
      {R"({"t":"s","dx":0,"dy":-2147483649})", "`dy` is out of range"},
      {R"({"t":"r","p":1e3})", "`p` is not an integer"},
      {R"({"t":"r","p":18446744073709551616})", "`p` is not an integer"},
      {R"({"t":"n","fps":1e39,"lost":0,"jb":0})", "`fps` is out of range"},
      {R"({"t":"n","fps":30,"lost":0,"jb":0,"rl":256})", "`rl` is out of range"},
      {R"({"t":"n","fps":30,"lost":0,"jb":0,"rtt":"5"})", "`rtt` is not an integer"},
      {R"(["q",1])", "1 fields for `q`"},
      {R"(["n",29.5,0])", "2 fields for `n`"},
      {R"(["k",36,true,1])", "3 fields for `k`"},
  };
  // Two results are easy to misread. The count in an array error leaves out the tag, so
  // ["k",36,true,1] has 3 fields. And 70000 is out of range for `code`, while
  // 18446744073709551616, which is 2 to the 64th, no longer counts as an integer at all.
  for (const auto& c : cases) {
    auto got = deserialize_input_msg(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

// A reader that calls itself once per level could exhaust the stack at this depth. The nesting is
// tried in a skipped member, in a known field of the wrong kind, and without its closing brackets,
// so skipping, reporting and failing must all cope with it.
TEST(InputMsgReader, NestingHasNoLimit) {
  const int levels = 100000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  auto got = deserialize_input_msg(R"({"t":"q","deep":)" + deep + "}");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, InputMsg{Kf{}});
  got = deserialize_input_msg(R"({"t":"u","s":)" + deep + "}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "`s` is not a string");
  // The brackets are never closed, so the error surfaces only after the reader has gone down
  // through 100000 open levels.
  got = deserialize_input_msg(R"({"t":"q","deep":)" + std::string(levels, '[') + "}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "not one JSON value");
}

// The viewer hears from the host's hello whether its input is played: only "ctl":false says not.
TEST(HostHello, ControlUnlessTheHelloSaysFalse) {
  // Only the literal false turns control off; 0 and the string "false" leave it on, as does a
  // missing member. `ctl` has no effect without the "hi" tag, and the array form accepted for
  // input messages is not read as a hello.
  struct Case {
    const char* text;
    std::optional<bool> control;  // none: not a hello
  } cases[] = {
      {R"({"t":"hi","ver":"0.2.17","os":"linux","bld":"unknown"})", true},
      {R"({"t":"hi","ver":"0.2.17","os":"linux","bld":"unknown","ctl":false})", false},
      {R"({"t":"hi","ctl":true})", true},
      {R"({"t":"hi","ctl":0})", true},
      {R"({"t":"hi","ctl":"false"})", true},
      {R"({"t":"hb"})", std::nullopt},
      {R"({"t":"abr","ctl":false})", std::nullopt},
      {R"(["hi"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    // The checks below do not name their case, so the trace adds its text to a failure message.
    SCOPED_TRACE(c.text);
    const std::optional<peer_event::HostHello> hello = read_host_hello(c.text);
    // Once both sides agree on having a value, *c.control is read only where the table holds one.
    ASSERT_EQ(hello.has_value(), c.control.has_value());
    if (hello) EXPECT_EQ(hello->control, *c.control);
  }
}

}  // namespace
}  // namespace rc_net
