// Writing and reading the rendezvous messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rc-net/signal/msg.h"

namespace rc_net {
namespace {

// Checks the JSON form of the rendezvous messages in both directions, mostly with tables that pair
// a text with a record or with an error. `written`, `read_ok` and `read_error` unwrap the results
// of `serialize_msg` and `deserialize_msg`, so that a table row comes down to one comparison. The
// first two report an unexpected failure without stopping the test and return a fallback value, so
// the remaining rows still run. Texts are mostly compared whole, which makes field order, spacing
// and the wording of errors part of what is pinned down.
std::string written(const Msg& m) {
  auto r = serialize_msg(m);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

// A text that is read although it should fail gives, for example, "<read as offer>", so the
// mismatch names the kind it was taken for.
std::string read_error(std::string_view text) {
  auto r = deserialize_msg(text);
  if (r.ok()) return "<read as " + std::string(msg_type(*r)) + ">";
  return r.error();
}

// The fallback is a `PeerJoined`, which is also the expected record of some rows. For those rows
// the later comparison would pass after a failed read, and the expectation in here is what reports
// it.
Msg read_ok(std::string_view text) {
  auto r = deserialize_msg(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << r.error();
  return r.ok() ? *r : Msg{msg::PeerJoined{}};
}

// One server with both optional fields and one with neither, so a single config shows a field
// written and a field left out.
const IceServer kTurn{{"turn:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=tcp"}, "u", "p"};
const IceServer kStun{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt};

// `json` is used twice: as the exact text expected from writing `msg`, and as the input that must
// read back to it.
struct WriteCase {
  Msg msg;
  std::string json;
};

// The two kinds with an optional ticket treat its absence differently: a `Connect` leaves the
// member out, while a `ConnectResult` writes `"ticket":null`. Empty strings and empty lists are
// written as they are, as with `totp` and `ice_servers`.
TEST(SignalMsgWrite, EveryKindIsCompactWithTypeFirstAndFieldsInOrder) {
  const std::vector<WriteCase> cases = {
      {msg::Hello{"host", "AB12CD"}, R"({"type":"hello","role":"host","code":"AB12CD"})"},
      {msg::Config{{kTurn, kStun}},
       R"({"type":"config","ice_servers":[{"urls":["turn:127.0.0.1:3478","turn:127.0.0.1:3478?transport=tcp"],"username":"u","credential":"p"},{"urls":["stun:127.0.0.1:3478"]}]})"},
      {msg::Config{}, R"({"type":"config","ice_servers":[]})"},
      {msg::PeerJoined{}, R"({"type":"peer-joined"})"},
      {msg::Offer{"v=0\r\n"}, R"({"type":"offer","sdp":"v=0\r\n"})"},
      {msg::Answer{"v=0"}, R"({"type":"answer","sdp":"v=0"})"},
      {msg::Error{"code taken"}, R"({"type":"error","reason":"code taken"})"},
      {msg::Register{"tok", "Ann's PC"}, R"({"type":"register","session":"tok","device":"Ann's PC"})"},
      {msg::Registered{"d-1"}, R"({"type":"registered","device_id":"d-1"})"},
      {msg::Connect{"tok", "me", "d-2", "", std::nullopt},
       R"({"type":"connect","session":"tok","device":"me","target":"d-2","totp":""})"},
      {msg::Connect{"tok", "me", "d-2", "123456", "t1"},
       R"({"type":"connect","session":"tok","device":"me","target":"d-2","totp":"123456","ticket":"t1"})"},
      {msg::IncomingConnect{"r1", "Bob's PC"}, R"({"type":"incoming-connect","request_id":"r1","from":"Bob's PC"})"},
      {msg::Consent{"r1", true}, R"({"type":"consent","request_id":"r1","allow":true})"},
      {msg::Consent{"r1", false}, R"({"type":"consent","request_id":"r1","allow":false})"},
      {msg::ConnectResult{true, "", std::nullopt}, R"({"type":"connect-result","ok":true,"reason":"","ticket":null})"},
      {msg::ConnectResult{false, "no", "t2"}, R"({"type":"connect-result","ok":false,"reason":"no","ticket":"t2"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.msg), c.json);
    // What is written reads back as the same record.
    EXPECT_EQ(read_ok(c.json), c.msg) << c.json;
  }
}

TEST(SignalMsgWrite, StringsEscapeOnlyQuotesBackslashesAndControlCharacters) {
  std::string s = "a\"b\\c/d\x01\x1f\b\t\n\f\r\x7f é €😀";
  // Appended separately because building a string from a literal stops at the first zero byte.
  s += '\0';
  EXPECT_EQ(written(msg::Error{s}),
            "{\"type\":\"error\",\"reason\":\"a\\\"b\\\\c/d\\u0001\\u001f\\b\\t\\n\\f\\r\x7f é €😀\\u0000\"}");
  // The round trip shows that the zero byte and the other control characters survive being escaped
  // and read again.
  EXPECT_EQ(read_ok(written(msg::Error{s})), Msg{msg::Error{s}});
}

TEST(SignalMsgWrite, TextThatIsNotUtf8IsRefusedRatherThanWritten) {
  // The byte 0xff cannot occur in valid UTF-8, so the writer has to return an error instead of
  // producing a text.
  auto r = serialize_msg(msg::Offer{"v=0\xff"});
  // Stops the test here if writing succeeded, since the next line reads the error.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "message text is not valid UTF-8");
}

TEST(SignalMsgWrite, IceServerAndDeviceOffer) {
  EXPECT_EQ(*serialize_ice_server(kStun), R"({"urls":["stun:127.0.0.1:3478"]})");
  // Each optional field is left out on its own: with no username, the credential still follows
  // `urls` directly.
  EXPECT_EQ(*serialize_ice_server(IceServer{{"turn:x"}, std::nullopt, "c"}), R"({"urls":["turn:x"],"credential":"c"})");
  // A device offer is a plain object without a "type" member, unlike the messages, and its servers
  // come before the offer.
  EXPECT_EQ(*serialize_device_offer(DeviceOffer{{kStun}, "v=0"}),
            R"({"ice_servers":[{"urls":["stun:127.0.0.1:3478"]}],"offer":"v=0"})");
  // An empty list and an empty offer are still written, so both members are present in the output.
  EXPECT_EQ(*serialize_device_offer(DeviceOffer{{}, ""}), R"({"ice_servers":[],"offer":""})");
}

// Kept apart from `WriteCase` because these texts are accepted forms that the writer would not
// necessarily produce, such as reordered members or arrays.
struct ReadCase {
  std::string json;
  Msg msg;
};

// The tag may come after other members, unknown members of any shape are skipped, and names are
// case-sensitive, so "Type" does not count as a second "type". For optional fields an absent
// member and a null read the same. In the array form of a server, position decides the field, so
// an absent username needs a null to keep "c" in the credential's place.
TEST(SignalMsgRead, AcceptsMembersInAnyOrderAndIgnoresUnknownOnes) {
  const std::vector<ReadCase> cases = {
      {R"({"type":"peer-joined"})", msg::PeerJoined{}},
      {R"({"room":"x","type":"peer-joined","n":[1,{"a":null}]})", msg::PeerJoined{}},
      {R"({"sdp":"v=0","type":"offer"})", msg::Offer{"v=0"}},
      {" \t\r\n{ \"type\" : \"answer\" , \"sdp\" : \"a\" } \n", msg::Answer{"a"}},
      {R"({"type":"connect-result","ok":true,"reason":"r"})", msg::ConnectResult{true, "r", std::nullopt}},
      {R"({"type":"connect-result","ok":true,"reason":"r","ticket":null})", msg::ConnectResult{true, "r", std::nullopt}},
      {R"({"type":"connect-result","ok":false,"reason":"","ticket":"t"})", msg::ConnectResult{false, "", "t"}},
      {R"({"type":"connect","session":"s","device":"d","target":"t","totp":"1"})",
       msg::Connect{"s", "d", "t", "1", std::nullopt}},
      {R"({"type":"config","ice_servers":[]})", msg::Config{}},
      {R"({"type":"config","ice_servers":[{"urls":["stun:a"],"credentialType":"password","username":null,"x":{}}]})",
       msg::Config{{IceServer{{"stun:a"}, std::nullopt, std::nullopt}}}},
      {R"({"type":"config","ice_servers":[{"credential":"c","urls":[],"username":"u"}]})",
       msg::Config{{IceServer{{}, "u", "c"}}}},
      {R"({"type":"error","reason":"caf\u00e9 \ud83d\ude00 \/"})", msg::Error{"café 😀 /"}},
      {R"({"type":"registered","device_id":"d","type2":"x","Type":"hello"})", msg::Registered{"d"}},
      // Array forms: tag first, then every field in order.
      {R"(["offer","v=0"])", msg::Offer{"v=0"}},
      {R"(["peer-joined"])", msg::PeerJoined{}},
      {R"(["connect-result",true,"r",null])", msg::ConnectResult{true, "r", std::nullopt}},
      {R"(["config",[[["stun:a"],null,"c"],{"urls":["turn:b"]}]])",
       msg::Config{{IceServer{{"stun:a"}, std::nullopt, "c"}, IceServer{{"turn:b"}, std::nullopt, std::nullopt}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.json), c.msg) << c.json;
}

// `error` is the complete message, including the position where there is one.
struct ErrorCase {
  std::string json;
  std::string error;
};

// These errors arise in the fields of a message whose type is already known. With several fields
// missing, the first in field order is named: a bare hello reports `role`, not `code`. Lengths of
// array messages leave out the tag, so `["hello","host"]` has length 1 and
// `["hello","host","c","x"]` has length 3. A server in array form has no tag, and its full length
// is 3. Floating point values are shown in normalized form, so 2e3 appears as `2000.0`.
TEST(SignalMsgRead, FieldErrorsNameTheFieldWithoutPosition) {
  const std::vector<ErrorCase> cases = {
      {R"({"type":"hello"})", "missing field `role`"},
      {R"({"type":"hello","code":"c"})", "missing field `role`"},
      {R"({"type":"hello","role":"host"})", "missing field `code`"},
      {R"({"type":"offer","sdp":"a","sdp":"b"})", "duplicate field `sdp`"},
      {R"({"type":"offer","sdp":null})", "invalid type: null, expected a string"},
      {R"({"type":"offer","sdp":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"offer","sdp":-7})", "invalid type: integer `-7`, expected a string"},
      {R"({"type":"offer","sdp":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"type":"offer","sdp":2e3})", "invalid type: floating point `2000.0`, expected a string"},
      {R"({"type":"offer","sdp":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"type":"offer","sdp":["v=0"]})", "invalid type: sequence, expected a string"},
      {R"({"type":"offer","sdp":{}})", "invalid type: map, expected a string"},
      {R"({"type":"consent","request_id":"r","allow":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"connect-result","ok":1,"reason":""})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"connect-result","ok":true})", "missing field `reason`"},
      {R"({"type":"connect-result","ok":true,"reason":"","ticket":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"connect-result","ticket":"a","ok":true,"reason":"","ticket":"b"})", "duplicate field `ticket`"},
      // A wrong kind is reported where it stands, before a later duplicate or a missing field.
      {R"({"type":"hello","code":1,"code":"x"})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"connect","totp":"1","session":"s","device":"d"})", "missing field `target`"},
      {R"({"type":"config"})", "missing field `ice_servers`"},
      {R"({"type":"config","ice_servers":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"config","ice_servers":[{"urls":"stun:a"}]})", "invalid type: string \"stun:a\", expected a sequence"},
      {R"({"type":"config","ice_servers":[{"urls":[1]}]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"config","ice_servers":[{"username":"u"}]})", "missing field `urls`"},
      {R"({"type":"config","ice_servers":[{"urls":[],"urls":[]}]})", "duplicate field `urls`"},
      {R"({"type":"config","ice_servers":[{"urls":[],"username":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"config","ice_servers":["stun:a"]})", "invalid type: string \"stun:a\", expected struct IceServer"},
      {R"({"type":"config","ice_servers":[["stun:a",null,null]]})", "invalid type: string \"stun:a\", expected a sequence"},
      {R"({"type":"config","ice_servers":[[["stun:a"]]]})", "invalid length 1, expected struct IceServer with 3 elements"},
      {R"(["hello","host"])", "invalid length 1, expected struct variant Msg::Hello with 2 elements"},
      {R"(["hello","host","c","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["connect-result",true,"r"])", "invalid length 2, expected struct variant Msg::ConnectResult with 3 elements"},
      {R"(["offer",1])", "invalid type: integer `1`, expected a string"},
      {R"(["peer-joined",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

// Columns count from 1 and usually point at the last character consumed: in `{"type":"ping"}` the
// value fills columns 9 to 14, and 14 is reported. Column 0 means that nothing on the line has
// been read yet, as with empty input or right after a raw newline inside a string. The unknown
// variant message lists the kinds in a fixed order, so a new message kind changes both rows that
// expect it.
TEST(SignalMsgRead, TypeAndSyntaxErrorsCarryThePosition) {
  const std::vector<ErrorCase> cases = {
      {R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `hello`, `config`, `peer-joined`, `offer`, `answer`, `error`, "
       "`register`, `registered`, `connect`, `incoming-connect`, `consent`, `connect-result` at line 1 column 14"},
      {R"({"type":"Offer","sdp":"x"})", "unknown variant `Offer`, expected one of `hello`, `config`, `peer-joined`, "
                                        "`offer`, `answer`, `error`, `register`, `registered`, `connect`, "
                                        "`incoming-connect`, `consent`, `connect-result` at line 1 column 15"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"offer","type":"offer","sdp":""})", "duplicate field `type` at line 1 column 23"},
      {R"({"sdp":"x"})", "missing field `type` at line 1 column 11"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"\"offer\"", "invalid type: string \"offer\", expected internally tagged enum Msg at line 1 column 7"},
      {"42", "invalid type: integer `42`, expected internally tagged enum Msg at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum Msg at line 1 column 4"},
      {R"({"type":"peer-joined"}{"type":"peer-joined"})", "trailing characters at line 1 column 23"},
      {"{\"type\":\"peer-joined\"}\n x", "trailing characters at line 2 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"type":"offer","sdp":"v=0")", "EOF while parsing an object at line 1 column 27"},
      {R"({"type":"offer" "sdp":"v=0"})", "expected `,` or `}` at line 1 column 17"},
      {R"({"type":"offer","sdp":"v=0",})", "trailing comma at line 1 column 29"},
      {R"({type:"offer"})", "key must be a string at line 1 column 2"},
      {R"({"type":"offer","sdp":"v=0)", "EOF while parsing a string at line 1 column 26"},
      {R"({"type":"offer","sdp":tru})", "expected ident at line 1 column 26"},
      {R"({"type":"offer","sdp":01})", "invalid number at line 1 column 24"},
      {R"({"type":"offer","sdp":1e999})", "number out of range at line 1 column 27"},
      {R"({"type":"offer","sdp":"\q"})", "invalid escape at line 1 column 25"},
      {R"({"type":"offer","sdp":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 29"},
      {"{\"type\":\"offer\",\"sdp\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"type\":\"offer\",\"sdp\":\"\xff\"}", "invalid unicode code point at line 1 column 24"},
      // A syntax error after a good "type" is still a syntax error.
      {R"({"type":"offer","sdp":"v=0",]})", "key must be a string at line 1 column 29"},
  };
  // Uses the same helper as the field errors, so the presence or absence of a position comes from
  // the reader itself.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(SignalMsgRead, NestingIsLimitedTo127Levels) {
  // Builds a text of the given depth: `nested(3)` gives `{"type":"peer-joined","deep":[[]]}`, one
  // object and two arrays.
  auto nested = [](int levels) {
    // The outer object counts as one level; the rest are arrays inside an ignored member.
    std::string s = R"({"type":"peer-joined","deep":)";
    // `levels` must be at least 1, because `levels - 1` becomes an unsigned length and a negative
    // value would turn into a huge one.
    s += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    return s;
  };
  // The two calls sit on either side of the limit: 126 arrays inside the object are read, 127 are
  // not. The limit holds even though the nested member is one the reader ignores.
  EXPECT_EQ(read_ok(nested(127)), Msg{msg::PeerJoined{}});
  std::string err = read_error(nested(128));
  // `rfind` with start position 0 can match only at the beginning, so this is a prefix check that
  // leaves the column open.
  EXPECT_EQ(err.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << err;
}

// A skipped number must still be well formed, but it need not fit an integer type. The list
// includes the largest unsigned 64-bit value and the one above it, and the value just below the
// smallest signed one. 1e-400 is too small for a double and is still accepted, whereas 1e999 in
// the syntax error table is out of range.
TEST(SignalMsgRead, NumbersOfEveryFormStandInIgnoredMembers) {
  for (std::string n : {"0", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                        "1.25e-3", "1E+2", "-0.0", "1e-400"}) {
    EXPECT_EQ(read_ok(R"({"type":"peer-joined","n":)" + n + "}"), Msg{msg::PeerJoined{}}) << n;
  }
  // In a field that is read, 2^64 no longer fits an unsigned 64-bit integer, so the type error
  // describes it as floating point with the digits of the nearest double.
  EXPECT_EQ(read_error(R"({"type":"offer","sdp":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e+19`, expected a string");
}

}  // namespace
}  // namespace rc_net
