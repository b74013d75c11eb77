/*
 * These tests follow the account API client from the address it derives to the error text its
 * caller sees. Address mapping, request bodies and reply parsing are checked directly, mostly
 * against tables. The other tests run request coroutines to completion against a local server,
 * then look at the result and at the requests the server recorded. A test that needs a particular
 * reply scripts it by path before the call, and the target comes from RC_SIGNAL_URL, so changing
 * that variable redirects the next request.
 */
#include "desktop/account/account_api.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "account_test_support.h"
#include "rendezvous_fixture/test_certificates.h"

namespace kelvora {
namespace {

using account_fixture::HttpResponse;
using testing::AccountServerTest;

// The scheme and the "/ws" ending are rewritten independently of each other, and nothing else is
// normalised. An address that matches neither rule comes back as it was, including the empty one.
TEST(ApiBaseUrl, DerivedFromTheSignallingAddress) {
  const struct {
    const char* signal;
    const char* base;
  } cases[] = {
      {"wss://signal.example.com/ws", "https://signal.example.com"},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"wss://h.example/ws/", "https://h.example/ws/"},    // a trailing slash stays
      {"wss://h.example/", "https://h.example/"},
      {"https://h.example/ws", "https://h.example"},       // only "/ws" goes
      {"WSS://h.example/ws", "WSS://h.example"},           // upper case is not mapped
      {"wss://h.example/ws/ws", "https://h.example/ws"},   // removed once
      {"wss://h.example/api?x=1", "https://h.example/api?x=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(api_base_url_from(c.signal), c.base) << c.signal;

  testing::ScopedEnv env;
  env.set("RC_SIGNAL_URL", "wss://other.example:444/ws");
  EXPECT_EQ(api_base_url(), "https://other.example:444");
  // The brackets and the port of an IPv6 address must survive the change of scheme.
  env.set("RC_SIGNAL_URL", "ws://[::1]:9/ws");
  EXPECT_EQ(api_base_url(), "http://[::1]:9");  // worked out anew on every call
}

// Members are sorted by name whatever order the caller lists them in, so session followed by name
// is written with name first.
TEST(RequestBody, CompactTextsInNameOrderWithOnlyTheRequiredEscapes) {
  EXPECT_EQ(request_body_json({{"session", "s"}, {"name", "n"}}), R"({"name":"n","session":"s"})");
  EXPECT_EQ(request_body_json({{"id_token", "t"}, {"code", "123456"}}), R"({"code":"123456","id_token":"t"})");
  EXPECT_EQ(request_body_json({{"session", "q\"b\\s/\x01\n\té"}}), "{\"session\":\"q\\\"b\\\\s/\\u0001\\n\\té\"}");
}

// The reply records, read from 2xx bodies.
TEST(ReadReply, SessionResponseMembersAndKinds) {
  // A record may come as an object or as an array in member order, and device_id may be absent or
  // null in either. Unknown members are ignored, yet a repeated name is refused even when it is
  // unknown. expires_in must be written as a plain unsigned integer: 18446744073709551615 is the
  // largest 64-bit value and passes, one more fails, and so do -0 and 1e3 although their values
  // would fit. White space around the document is allowed, a byte order mark or further text is
  // not.
  const struct {
    const char* body;
    bool readable;
    std::optional<std::string> device_id;
  } cases[] = {
      {R"({"session":"s","email":"e","expires_in":60})", true, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":60,"device_id":null})", true, std::nullopt},
      {R"({"device_id":"d","expires_in":0,"email":"e","session":"s"})", true, "d"},
      {R"({"session":"s","email":"e","expires_in":18446744073709551615})", true, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":60,"extra":[1,{"x":null}]})", true, std::nullopt},
      {" \t\r\n{\"session\":\"s\",\"email\":\"e\",\"expires_in\":60} \n", true, std::nullopt},
      {R"(["s","e",60])", true, std::nullopt},
      {R"(["s","e",60,"d"])", true, "d"},
      {R"(["s","e",60,null])", true, std::nullopt},
      {R"(["s","e"])", false, std::nullopt},
      {R"(["s","e",60,"d",1])", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":-1})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":-0})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":1.5})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":1e3})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":18446744073709551616})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":"60"})", false, std::nullopt},
      {R"({"session":"s","email":"e"})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":60,"device_id":7})", false, std::nullopt},
      {R"({"session":"s","session":"s","email":"e","expires_in":60})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":60,"x":1,"x":2})", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":60} x)", false, std::nullopt},
      {R"({"session":"s","email":"e","expires_in":60}{})", false, std::nullopt},
      {"\xEF\xBB\xBF{\"session\":\"s\",\"email\":\"e\",\"expires_in\":60}", false, std::nullopt},
      {R"({"session":null,"email":"e","expires_in":60})", false, std::nullopt},
      {R"({"error":"nope"})", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_reply<SessionResp>(c.body);
    ASSERT_EQ(r.has_value(), c.readable) << c.body;
    if (r) {
      // Only readable rows get here, so the device_id given in an unreadable row is never
      // compared.
      EXPECT_EQ(r->device_id, c.device_id) << c.body;
    }
  }
  auto whole = read_reply<SessionResp>(R"({"session":"a\u00e9\"b","email":"x@y","expires_in":7})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->session, "a\xC3\xA9\"b");
  EXPECT_EQ(whole->email, "x@y");
  EXPECT_EQ(whole->expires_in, 7u);
}

TEST(ReadReply, ListsDefaultsAndNesting) {
  // The three entries cover a full object, one with its members reordered and paired left out, and
  // one in array form.
  auto devices = read_reply<DevicesResp>(
      R"({"devices":[{"device_id":"a","name":"A","paired":true},{"name":"B","device_id":"b"},["c","C",false]]})");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->devices.size(), 3u);
  EXPECT_EQ(devices->devices[1].device_id, "b");
  EXPECT_FALSE(devices->devices[1].paired);
  // Writing the list back gives all three the same shape, with the defaulted paired spelled out as
  // false.
  EXPECT_EQ(device_list_json(devices->devices),
            R"([{"device_id":"a","name":"A","paired":true},{"device_id":"b","name":"B","paired":false},{"device_id":"c","name":"C","paired":false}])");
  // One entry without a name makes the whole list unreadable; it is not skipped.
  EXPECT_FALSE(read_reply<DevicesResp>(R"({"devices":[{"device_id":"a","name":"A"},{"device_id":"b"}]})"));
  // A default covers an absent member only: null is refused for paired, whereas the optional
  // device_id accepts it.
  EXPECT_FALSE(read_reply<DevicesResp>(R"({"devices":[{"device_id":"a","name":"A","paired":null}]})"));
  EXPECT_FALSE(read_reply<DevicesResp>(R"({"devices":{}})"));

  // Builds a document nested exactly depth levels deep: the outer object is one and the brackets
  // supply depth - 1, so 128 means 127 arrays. depth must be at least 1, or the string length
  // would be negative.
  auto nested = [](int depth) {
    return R"({"devices":[],"deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_reply<ListResp>(nested(128)));  // the object itself is the first level
  EXPECT_FALSE(read_reply<ListResp>(nested(129)));

  auto login = read_reply<LoginResp>(R"({"sub":"1","email":"e","enrolled":true})");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->enrolled);
  // Booleans are not converted from numbers, so 1 does not count as true.
  EXPECT_FALSE(read_reply<LoginResp>(R"({"sub":"1","email":"e","enrolled":1})"));
  EXPECT_FALSE(read_reply<DeviceEnrollResp>(R"({"id":"1"})"));
  auto enroll = read_reply<EnrollResp>(R"({"secret_base32":"S","otpauth_url":"otpauth://x"})");
  ASSERT_TRUE(enroll);
  EXPECT_EQ(enroll_resp_json(*enroll), R"({"otpauth_url":"otpauth://x","secret_base32":"S"})");

  // AnyJson takes any single well-formed document, even one with the repeated name that a record
  // refuses.
  for (const char* any : {"null", "0", "\"\"", "[]", R"({"a":1,"a":2})"}) EXPECT_TRUE(read_reply<AnyJson>(any)) << any;
  // Blank input, a truncated word and two documents in a row still fail, so accepting anything
  // does not mean skipping the parse.
  for (const char* bad : {"", " ", "nul", "{} {}"}) EXPECT_FALSE(read_reply<AnyJson>(bad)) << bad;
}

TEST_F(AccountServerTest, EachEndpointSendsItsBodyByteForByte) {
  // The quote, backslash, slash and non-ASCII letter make any difference in escaping visible in
  // the recorded bodies.
  const std::string token = "tok\"en\\with/é";
  EXPECT_TRUE(run(api_post<LoginResp>("/auth/login", {{"id_token", token}})));
  EXPECT_TRUE(run(api_post<EnrollResp>("/auth/enroll", {{"id_token", token}})));
  EXPECT_TRUE(run(api_post<SessionResp>("/auth/totp", {{"id_token", token}, {"code", "123456"}})));
  EXPECT_TRUE(run(api_post<DeviceEnrollResp>("/auth/device-enroll", {{"session", "sess"}, {"name", "alice's PC"}})));
  EXPECT_TRUE(run(api_post<SessionResp>("/auth/device-session", {{"device_token", "dt"}})));
  EXPECT_TRUE(run(api_post<DevicesResp>("/auth/devices", {{"session", "sess"}})));
  EXPECT_TRUE(run(api_post<ListResp>("/auth/trusted-list", {{"session", "sess"}})));
  EXPECT_TRUE(run(api_post<AnyJson>("/auth/trusted-revoke", {{"session", "sess"}, {"id", "dev-2"}})));

  // Listed in the order of the calls above, because the recorded requests are compared by
  // position. A call added or moved there needs the same change here.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/auth/login", "{\"id_token\":\"tok\\\"en\\\\with/é\"}"},
      {"/auth/enroll", "{\"id_token\":\"tok\\\"en\\\\with/é\"}"},
      {"/auth/totp", "{\"code\":\"123456\",\"id_token\":\"tok\\\"en\\\\with/é\"}"},
      {"/auth/device-enroll", R"({"name":"alice's PC","session":"sess"})"},
      {"/auth/device-session", R"({"device_token":"dt"})"},
      {"/auth/devices", R"({"session":"sess"})"},
      {"/auth/trusted-list", R"({"session":"sess"})"},
      {"/auth/trusted-revoke", R"({"id":"dev-2","session":"sess"})"},
  };
  const auto got = server.requests();
  // Stops the test on a mismatch in number, since the loop uses one index for both lists.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, expected[i].first);
    EXPECT_EQ(got[i].body, expected[i].second);
    EXPECT_EQ(got[i].content_type, "application/json");
    // Credentials travel in the body only. Header names are case-insensitive in HTTP, hence
    // strcasecmp.
    for (const auto& [name, value] : got[i].headers) {
      EXPECT_NE(strcasecmp(name.c_str(), "Authorization"), 0);
      EXPECT_NE(strcasecmp(name.c_str(), "Cookie"), 0);
    }
  }
}

TEST_F(AccountServerTest, ErrorTextsOfTheReply) {
  // For an error status, a string in the "error" member of an object becomes the text, even when
  // it is empty, and the last one wins if it is repeated. With any other body the text falls back
  // to the status code and its reason phrase. A 200 reply never uses its "error" member: if the
  // expected record cannot be read from it, the text is the decoding error.
  const struct {
    HttpResponse reply;
    const char* text;
  } cases[] = {
      {reply(401, R"({"error":"invalid Google token"})"), "invalid Google token"},
      {reply(401, ""), "HTTP 401 Unauthorized"},
      {reply(503, "<html><body>down</body></html>"), "HTTP 503 Service Unavailable"},
      {reply(500, R"({"error":42})"), "HTTP 500 Internal Server Error"},
      {reply(400, R"({"error":""})"), ""},
      {reply(403, R"({"error":"2FA required","error":"second"})"), "second"},
      {reply(404, R"(["error"])"), "HTTP 404 Not Found"},
      {reply(599, R"({"message":"x"})"), "HTTP 599 <unknown status code>"},
      {reply(200, R"({"error":"looks like an error"})"), "bad server response: error decoding response body"},
      {reply(200, R"({"sub":"1","email":"e","enrolled":false} trailing)"), "bad server response: error decoding response body"},
  };
  for (const auto& c : cases) {
    server.script("/auth/login", c.reply);
    auto r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // An empty body is not a JSON document, so it fails even for AnyJson, while the literal null
  // below succeeds.
  server.script("/auth/trusted-revoke", reply(200, ""));
  auto empty = run(api_post<AnyJson>("/auth/trusted-revoke", {{"id", "1"}, {"session", "s"}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "bad server response: error decoding response body");
  server.script("/auth/trusted-revoke", reply(200, "null"));
  EXPECT_TRUE(run(api_post<AnyJson>("/auth/trusted-revoke", {{"id", "1"}, {"session", "s"}})));
}

TEST_F(AccountServerTest, ARedirectIsNotFollowed) {
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would send the token a second time.
  auto moved = reply(307, "");
  // The target is on the same server, so a followed redirect would show up in its recorded
  // requests.
  moved.headers.emplace_back("Location", url("/auth/devices"));
  server.script("/auth/login", moved);
  auto r = run(api_post<LoginResp>("/auth/login", {{"id_token", "secret-token"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 307 Temporary Redirect");
  // The error text alone would not rule out a second request; the count does.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AccountServerTest, ReplyThatNeverArrivesOrArrivesCut) {
  // The three parts of this test differ in how much of the reply arrives. Here the connection
  // closes without one, so the failure belongs to the request and the text names its URL.
  auto closed = reply(200, "");
  closed.shape = HttpResponse::Shape::close_at_once;
  server.script("/auth/login", closed);
  auto r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the sign-in server: error sending request for url (" + url("/auth/login") + ")");

  // The success status arrives but the body breaks off, so the text speaks of a bad response and
  // not of an unreachable server.
  auto cut = reply(200, R"({"sub":"1","email":"e","enrolled":false})");
  cut.shape = HttpResponse::Shape::cut_body;
  server.script("/auth/login", cut);
  r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad server response: request or response body error");

  // With an error status the cut body is dropped and the status line is used, so a partly received
  // error message never reaches the caller.
  auto cut_error = reply(401, R"({"error":"invalid Google token"})");
  cut_error.shape = HttpResponse::Shape::cut_body;
  server.script("/auth/login", cut_error);
  r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 401 Unauthorized");
}

TEST_F(AccountServerTest, ASlowServerMeetsTheTimeLimit) {
  auto slow = reply(200, R"({"sub":"1","email":"e","enrolled":false})");
  slow.delay = std::chrono::seconds(30);
  server.script("/auth/login", slow);
  HttpLimits limits;
  // Far below the 30 second delay of the reply, so the limit must be what ends the call. The
  // suffix "operation timed out" tells this failure from a closed connection, whose text is
  // otherwise the same.
  limits.whole = std::chrono::milliseconds(300);
  auto r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}, limits));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the sign-in server: error sending request for url (" + url("/auth/login") +
                           "): operation timed out");
}

TEST_F(AccountServerTest, AddressesThatCannotBeUsed) {
  // An empty address leaves only a path, from which no request can be built, so the text has no
  // URL to name.
  env.set("RC_SIGNAL_URL", "");
  auto r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the sign-in server: builder error");

  // The ftp scheme is not one the mapping rewrites, and it fails in the same way as the empty
  // address.
  env.set("RC_SIGNAL_URL", "ftp://127.0.0.1/ws");
  r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the sign-in server: builder error");

  // Plain http to a host that is not loopback is refused before anything is sent.
  env.set("RC_SIGNAL_URL", "ws://192.0.2.1:80/ws");
  r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  // The URL in the text keeps its port as configured, although 80 is the default for http.
  EXPECT_EQ(r.error(), "cannot reach the sign-in server: error sending request for url (http://192.0.2.1:80/auth/login): "
                       "plain http is allowed only to a loopback host");

  // Nothing listens on a port that was just closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero, so bind picks a free port, and getsockname then writes the chosen number
  // back into the same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is held in network byte order and has to be converted before it is printed.
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  env.set("RC_SIGNAL_URL", "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws");
  r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the sign-in server: error sending request for url (" + base + "/auth/login)");
  // Covers every case above: none of them may have fallen back to the fixture's own server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountServerTest, ALoopbackNameMayUsePlainHttp) {
  // The loopback rule has to accept the name localhost as well as numeric loopback addresses.
  env.set("RC_SIGNAL_URL", "ws://localhost:" + std::to_string(server.port()) + "/ws");
  auto r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  // The streamed text is evaluated only when the assertion fails, which is when r holds an error.
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"id_token":"t"})");
}

// The account server behind TLS, its certificate issued by a test CA that SSL_CERT_FILE names.
class AccountServerTlsTest : public ::testing::Test {
 protected:
  // Lets the plain test thread start a request coroutine and wait for its result.
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt, std::move(task));
  }
  // Declared before rt so that it is destroyed after it: the runtime joins its workers first, and
  // no request is still running when the environment object goes.
  testing::ScopedEnv env;
  // Two is also the least the runtime would use, as it raises smaller counts to two.
  runtime::Runtime rt{2};
};

// The three requests change one condition at a time: a matching CA and name, then a different CA,
// then a different name.
TEST_F(AccountServerTlsTest, CertificateAndHostNameAreChecked) {
  rendezvous_fixture::TestCertificates localhost("localhost");
  account_fixture::FakeAccountServer server(account_fixture::TlsFiles{localhost.cert_file(), localhost.key_file()});
  env.set("RC_SIGNAL_URL", server.signal_url("localhost"));

  env.set("SSL_CERT_FILE", localhost.ca_file());
  auto r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->email, "alice@example.com");

  rendezvous_fixture::TestCertificates other_ca("localhost");
  // The server still presents its first certificate; only the CA file differs, so the issuer is
  // what fails. It also requires the variable to be honoured again after an earlier request has
  // succeeded.
  env.set("SSL_CERT_FILE", other_ca.ca_file());
  r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  // Only the start is compared, as the port and the TLS library's own wording follow it.
  EXPECT_TRUE(r.error().starts_with("cannot reach the sign-in server: error sending request for url (https://localhost:"))
      << r.error();

  rendezvous_fixture::TestCertificates wrong_name("signal.example");
  account_fixture::FakeAccountServer misnamed(account_fixture::TlsFiles{wrong_name.cert_file(), wrong_name.key_file()});
  // This CA did issue the certificate being presented, which leaves the host name as the only
  // mismatch.
  env.set("SSL_CERT_FILE", wrong_name.ca_file());
  env.set("RC_SIGNAL_URL", misnamed.signal_url("localhost"));
  r = run(api_post<LoginResp>("/auth/login", {{"id_token", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot reach the sign-in server: ")) << r.error();
  // The single request is the first, successful one. Both refused connections must end before any
  // HTTP request is sent, so the token in the body reaches neither server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(misnamed.requests().empty());
}

}  // namespace
}  // namespace kelvora
