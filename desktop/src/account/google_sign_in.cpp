#include "desktop/account/google_sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <runtime/oneshot.h>
#include <runtime/select.h>
#include <runtime/spawn.h>
#include <runtime/text.h>

#include "account/strict_json.h"
#include "account/utf8_lossy.h"
#include "desktop/account/account_api.h"
#include "desktop/platform/browser.h"

#ifndef KELVORA_GOOGLE_CLIENT_ID
#define KELVORA_GOOGLE_CLIENT_ID ""
#endif

namespace kelvora {
namespace {

// What stands in the secret's place when no secret was given.
constexpr const char* kSecretPlaceholder = "PASTE_GOCSPX_SECRET_HERE";

constexpr const char* kReplyBody =
    "<html><body style='font-family:sans-serif'>You can close this tab and return to Kelvora.</body></html>";

// Puts the common prefix on a failure. A timeout of the redirect and a cancel don't pass through
// here: they return kNoRedirectInTime and kSignInCancelled as they are.
runtime::Error sign_in_failed(std::string_view message) {
  return runtime::error(fmt::format("Google sign-in failed: {}", message));
}

// Bytes from the operating system's random source.
template <std::size_t N>
std::string random_bytes() {
  std::array<char, N> buf{};
  std::size_t got = 0;
  while (got < N) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so each round asks for the
    // remainder at the offset reached. Leaving early would keep zero bytes at the end of the
    // buffer.
    const ssize_t n = ::getrandom(buf.data() + got, N - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  return std::string(buf.data(), N);
}

// A socket that is closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor is closed once.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; from then on the caller must close the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool is_blank(const std::string& text) { return runtime::trim_unicode(text).empty(); }

// A variable that is unset or holds only white space counts as absent. Any other value comes back
// untrimmed.
std::optional<std::string> usable_setting(const char* name) {
  auto value = runtime::env_text(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

// The bytes form encoding leaves as they are. The set differs from that of percent_encode: '*' is
// plain here and '~' is not.
bool is_form_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Returns 0 to 15, or -1 for a character that is no hex digit; callers test for -1 before they
// combine two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A fixed set, so the answer doesn't depend on the locale and is defined for negative char values,
// unlike std::isspace.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// The environment wins over the built-in value. An empty result makes google_id_token stop before
// it opens a port.
std::string google_client_id() {
  if (auto id = usable_setting("RC_GOOGLE_CLIENT_ID")) return *id;
  return KELVORA_GOOGLE_CLIENT_ID;
}

// A blank secret and the placeholder both count as no secret, and build_token_request then leaves
// the field out.
std::optional<std::string> google_client_secret() {
  const std::string chosen = usable_setting("RC_GOOGLE_CLIENT_SECRET").value_or(kSecretPlaceholder);
  const std::string trimmed(runtime::trim_unicode(chosen));
  if (trimmed.empty() || trimmed == kSecretPlaceholder) return std::nullopt;
  return trimmed;
}

// Base64 with '-' and '_' and without '=' padding, so the result can stand in a URL unescaped.
// Three bytes give four characters, a rest of one byte gives two and a rest of two gives three: 32
// bytes become 43 characters and 16 become 22. The single byte 0xFF becomes "_w".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would be sign-extended and set the bits
    // of its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The hash covers the verifier's text, not the random bytes behind it, because that text is what
// the token request sends and the server hashes again.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PkcePair make_pkce_pair() {
  PkcePair pair;
  pair.verifier = base64url(random_bytes<32>());
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a é" turns into "a%20%C3%A9".
// A space is never written as '+' here, unlike in form_urlencoded.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The endpoint goes in as it stands and must not carry a query of its own, since '?' is added
// here. The client ID, redirect address, scope, challenge and state are escaped.
std::string build_auth_url(const std::string& authorization_endpoint, const std::string& client_id,
                           const std::string& redirect_uri, const std::string& challenge, const std::string& state) {
  return fmt::format(
      "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&code_challenge={}&code_challenge_method=S256"
      "&access_type=offline&prompt=consent&state={}",
      authorization_endpoint, percent_encode(client_id), percent_encode(redirect_uri),
      percent_encode("openid email profile"), percent_encode(challenge), percent_encode(state));
}

// Reverses query escaping. A '%' without two hex digits after it is kept as text, so "a%2Fb+c%4"
// gives "a/b c%4".
std::string percent_decode_query_value(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // UTF-8 is repaired only after all escapes are decoded, because one character may be spread over
  // several of them.
  return detail::utf8_lossy(bytes);
}

namespace {

// The request target of the bytes of one read: the second word of the first line, empty when
// the line has fewer than two words.
std::string request_target(std::string_view raw) {
  const std::string text = detail::utf8_lossy(raw);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  // The method and the target: the first two words of the line.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (words.size() < 2) {
    while (pos < line.size() && is_ascii_space(line[pos])) ++pos;
    // Only blanks were left, so the line has fewer words than needed.
    if (pos >= line.size()) break;
    const std::size_t start = pos;
    while (pos < line.size() && !is_ascii_space(line[pos])) ++pos;
    words.push_back(line.substr(start, pos - start));
  }
  if (words.size() < 2) return {};
  return std::string(words[1]);
}

}  // namespace

// Compares the path exactly and ignores the method. "/callback" without a query passes too, since
// find then returns npos and substr takes the whole target; "/callback/x" and "/favicon.ico" don't
// pass.
bool is_redirect_request(std::string_view raw) {
  const std::string target = request_target(raw);
  return std::string_view(target).substr(0, target.find('?')) == "/callback";
}

// Picks code and state out of the query: "/callback?code=a%2Fb&state=s1" gives code "a/b" and
// state "s1". If a name is repeated the last value wins, and other names are ignored.
LoopbackRedirect parse_redirect_request(std::string_view raw) {
  const std::string whole_target = request_target(raw);
  const std::string_view target = whole_target;
  LoopbackRedirect got;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return got;
  std::string_view query = target.substr(question + 1);
  // A second '?' ends the query, so "code=a?b" yields the code "a".
  query = query.substr(0, query.find('?'));
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Only the first '=' splits name and value, so a value may contain more of them. A piece
    // without '=' is skipped.
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq);
      // Splitting comes before decoding; otherwise an escaped '&' or '=' inside a value would be
      // taken for a separator.
      if (name == "code") got.code = percent_decode_query_value(piece.substr(eq + 1));
      else if (name == "state") got.state = percent_decode_query_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return got;
}

namespace {

using Clock = std::chrono::steady_clock;

// An accepted connection whose request has not come yet, and when it must have come.
struct WaitingConnection {
  Fd fd;
  Clock::time_point deadline;
};

// At most this many connections wait for their request at once; a further one closes the oldest.
constexpr std::size_t kMaxWaitingConnections = 16;

// Writes the fixed page: all of it, retrying interrupted writes; a failure ends it silently.
void send_reply_page(int fd) {
  const std::string body = kReplyBody;
  const std::string reply =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  std::size_t done = 0;
  while (done < reply.size()) {
    // MSG_NOSIGNAL turns a connection the browser has already closed into an error here; without
    // it SIGPIPE could end the process.
    const ssize_t w = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

// One read of at most 4,096 bytes; a failure counts as nothing read.
std::string read_once(int fd) {
  std::array<char, 4096> buf{};
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // The empty string for a closed or failed connection is no redirect to is_redirect_request, so
  // the caller drops that connection.
  return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Rounds up, so 0.4 ms left becomes 1 ms; rounding down would give 0 and make the poll loop spin
// until the deadline. A time already past gives 0. The cap of 60,000 keeps the value inside an
// int, and the caller works out the rest anew after each wake-up.
int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

// Waits in one poll loop for the listener, the cancel descriptor and the accepted connections, so
// a silent connection can't keep the real redirect out. It owns listener_fd and closes it on every
// return; cancel_fd stays the caller's.
runtime::Result<LoopbackRedirect> receive_loopback_redirect(int listener_fd, const RedirectLimits& limits,
                                                            int cancel_fd) {
  Fd listener(listener_fd);
  // Accepting must not block: a connection that is gone again between the poll and the accept
  // would hold the wait otherwise.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return sign_in_failed("accept loopback redirect");
  const Clock::time_point give_up = Clock::now() + limits.whole;
  std::vector<WaitingConnection> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= give_up) return runtime::error(kNoRedirectInTime);
    // Dropping an entry closes its connection. After this each remaining deadline lies beyond now,
    // so the wait computed below isn't zero.
    std::erase_if(waiting, [now](const WaitingConnection& c) { return c.deadline <= now; });
    Clock::time_point wake = give_up;
    for (const auto& c : waiting) wake = std::min(wake, c.deadline);

    fds.clear();
    // Slot 0 is the listener, slot 1 the cancel descriptor and slot i + 2 belongs to waiting[i].
    // The list of connections must therefore keep its order and size until the request loop is
    // done.
    fds.push_back({listener.get(), POLLIN, 0});
    fds.push_back({cancel_fd, POLLIN, 0});  // a negative descriptor is passed over
    for (const auto& c : waiting) fds.push_back({c.fd.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(now, wake));
    if (ready < 0 && errno != EINTR) return sign_in_failed("accept loopback redirect");
    // A timeout or a signal starts a new round, and the checks at its top decide what has expired.
    if (ready <= 0) continue;
    // Tested before the requests, so a cancel wins over a redirect that became readable in the
    // same round.
    if (fds[1].revents != 0) return runtime::error(kSignInCancelled);

    // Requests first: a connection that has spoken is read once, and answered only when it is
    // the redirect.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      const std::string request = read_once(waiting[i].fd.get());
      if (!is_redirect_request(request)) {
        // Only closes the connection and leaves the entry in place: erasing it here would shift
        // the later ones away from their poll slots. The closed entries are removed after the
        // loop.
        waiting[i].fd.reset();
        continue;
      }
      // A later request (the browser asking for an icon, say) is refused from here on.
      listener.reset();
      send_reply_page(waiting[i].fd.get());
      return parse_redirect_request(request);
    }
    std::erase_if(waiting, [](const WaitingConnection& c) { return c.fd.get() < 0; });

    if (fds[0].revents == 0) continue;
    // Takes one connection per round. Others still queued keep the listener readable, so the next
    // poll returns at once.
    const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      // These mean that the connection is gone or the call was interrupted, not that the listener
      // is broken, so the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return sign_in_failed("accept loopback redirect");
    }
    // New connections are appended, so the front one is the oldest.
    if (waiting.size() >= kMaxWaitingConnections) waiting.erase(waiting.begin());
    waiting.push_back({Fd(accepted), Clock::now() + limits.request});
  }
}

// redirect_uri must be the very text sent in the authorization URL, and verifier the one whose
// hash went with it, or the server refuses the code.
std::vector<std::pair<std::string, std::string>> build_token_request(const std::string& code,
                                                                     const std::string& client_id,
                                                                     const std::optional<std::string>& client_secret,
                                                                     const std::string& redirect_uri,
                                                                     const std::string& verifier) {
  std::vector<std::pair<std::string, std::string>> form = {{"code", code},
                                                           {"client_id", client_id},
                                                           {"redirect_uri", redirect_uri},
                                                           {"grant_type", "authorization_code"},
                                                           {"code_verifier", verifier}};
  if (client_secret) form.emplace_back("client_secret", *client_secret);
  return form;
}

// Keeps the order of the fields and escapes names and values alike: the pair q, "a b&c" becomes
// "q=a+b%26c".
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](const std::string& text) {
    std::string out;
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (is_form_plain(c)) out += ch;
      else if (c == ' ') out += '+';
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

namespace {

// The listener on 127.0.0.1 with a port the system chose, and its port.
struct Listener {
  Fd fd;
  std::uint16_t port = 0;
};

runtime::Result<Listener> open_listener() {
  Listener l;
  l.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd.get() < 0) return sign_in_failed("bind loopback");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reports below.
  a.sin_port = 0;
  // Once listen succeeds the kernel queues connections, so a browser that answers before the
  // receiving thread runs isn't turned away.
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd.get(), 8) != 0)
    return sign_in_failed("bind loopback");
  socklen_t len = sizeof a;
  if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return sign_in_failed(std::strerror(errno));
  l.port = ntohs(a.sin_port);
  return l;
}

// The ID token of the token endpoint's reply.
std::optional<std::string> id_token_of(const std::string& body) {
  auto value = detail::parse_strict_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("id_token");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Makes this sign-in the one a newer sign-in ends, and ends the one that was waiting: its
// sender is dropped (inside the lock), which wakes it.
runtime::CancelReceiver install_sign_in_cancel(App& app) {
  auto [sender, receiver] = runtime::cancel_pair();
  // The lock is held until the return, so dropping the old sender and storing the new one is a
  // single step for other sign-ins.
  auto slot = app.sign_in_cancel.lock();
  slot->reset();
  slot->emplace(std::move(sender));
  return std::move(receiver);
}

// Forgets this sign-in's cancel once it no longer waits, unless a newer sign-in holds the slot.
void drop_sign_in_cancel(App& app, const runtime::CancelReceiver& cancel) {
  auto slot = app.sign_in_cancel.lock();
  // If sign-in B has replaced sign-in A, A's clean-up finds B's sender in the slot and must leave
  // it, or it would cancel B.
  if (slot->has_value() && (*slot)->pairs_with(cancel)) slot->reset();
}

using ReceivedRedirect = std::optional<runtime::Value<runtime::Result<LoopbackRedirect>>>;

// Runs the redirect receiver on a thread of its own and waits for it, or for the cancel: then
// the receiver is woken through an eventfd and awaited, so its thread and listener are gone
// when this returns. Empty when the thread could not start or ended abnormally.
runtime::Task<ReceivedRedirect> wait_for_redirect(Fd listener, RedirectLimits limits, runtime::CancelReceiver& cancel) {
  // Shared with the thread: the descriptor lives until both are done with it.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC));
  if (wake->get() < 0) co_return std::nullopt;
  const int fd = listener.release();  // the receiver takes it over
  std::optional<runtime::JoinHandle<runtime::Result<LoopbackRedirect>>> handle;
  try {
    handle.emplace(
        runtime::spawn_blocking([fd, limits, wake] { return receive_loopback_redirect(fd, limits, wake->get()); }));
  } catch (const std::system_error&) {
    ::close(fd);
    // The descriptor was released above and no receiver has started, so it had to be closed by
    // hand just before.
    co_return std::nullopt;
  }
  auto raced = co_await runtime::select(handle->join(), cancel.recv());
  // Index 0 means the receiver ended first, with a redirect or an error of its own.
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  // An eventfd accepts only 8-byte integers; adding 1 makes it readable, which ends the receiver's
  // poll.
  const std::uint64_t one = 1;
  (void)!::write(wake->get(), &one, sizeof one);
  ReceivedRedirect ended = co_await handle->join();
  if (!ended) co_return ended;
  // The cancel stands even if the receiver got a redirect in the meantime; that result is
  // discarded.
  co_return runtime::Result<LoopbackRedirect>(runtime::error(kSignInCancelled));
}

// Steps up to the Google ID token; the error is the whole "Google sign-in failed: {}" text.
runtime::Task<runtime::Result<std::string>> google_id_token(const GoogleSignIn& options,
                                                            runtime::CancelReceiver& cancel) {
  // Read once, so that the consent URL and the token request carry the same client ID.
  const std::string client_id = google_client_id();
  const std::optional<std::string> client_secret = google_client_secret();
  if (client_id.empty()) co_return sign_in_failed("no Google OAuth client is configured (set RC_GOOGLE_CLIENT_ID)");

  auto listener = open_listener();
  if (!listener) co_return std::move(listener).take_error();
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port);

  PkcePair pkce;
  std::string state;
  try {
    // Made before the browser opens; a failing random source is turned from an exception into an
    // ordinary error result here.
    pkce = make_pkce_pair();
    state = base64url(random_bytes<16>());
  } catch (const std::system_error& e) {
    co_return sign_in_failed(e.code().message());
  }

  const std::string auth_url = build_auth_url(options.endpoints.authorization, client_id, redirect_uri, pkce.challenge, state);
  const bool launched = options.open_browser ? options.open_browser(auth_url) : open_in_browser(auth_url);
  if (!launched) co_return sign_in_failed("open browser for Google consent");

  auto received = co_await wait_for_redirect(std::move(listener->fd), options.redirect, cancel);
  // Three layers are taken off in turn: no result from the thread, an error from the receiver,
  // then the redirect itself.
  if (!received) co_return sign_in_failed("loopback task");
  if (!*received) co_return std::move(*received).take_error();
  const LoopbackRedirect redirect = std::move(**received);

  // The state is compared before the code is used, so a redirect that doesn't belong to this
  // attempt never reaches the token endpoint.
  if (redirect.state != state) co_return sign_in_failed("oauth state mismatch — aborting (possible CSRF)");
  if (redirect.code.empty()) co_return sign_in_failed("no authorization code returned (consent denied?)");

  const auto form = build_token_request(redirect.code, client_id, client_secret, redirect_uri, pkce.verifier);
  auto reply = co_await http_post(options.endpoints.token, "application/x-www-form-urlencoded", form_urlencoded(form),
                                  options.limits);
  if (!reply) co_return sign_in_failed("token exchange");
  if (reply->body_error) co_return sign_in_failed("read token response");
  // Made valid UTF-8 first, because the text may end up in the error message below.
  const std::string body = detail::utf8_lossy(reply->body);
  if (reply->status < 200 || reply->status > 299)
    co_return sign_in_failed(fmt::format("token exchange rejected ({}): {}", status_with_reason(reply->status),
                                         runtime::trim_unicode(body)));
  auto id_token = id_token_of(body);
  if (!id_token) co_return sign_in_failed("parse token response");
  co_return std::move(*id_token);
}

}  // namespace

runtime::Task<runtime::Result<AuthStatus>> auth_sign_in(std::shared_ptr<App> app, GoogleSignIn options) {
  runtime::CancelReceiver cancel = install_sign_in_cancel(*app);
  auto id_token = co_await google_id_token(options, cancel);
  // Runs after success and failure alike, so a finished attempt doesn't leave its sender in the
  // slot.
  drop_sign_in_cancel(*app, cancel);
  if (!id_token) co_return std::move(id_token).take_error();
  RequestBody body;  // (built outside the co_await: GCC 12 miscompiles initializer lists there)
  body["id_token"] = *id_token;
  auto login = co_await api_post<LoginResp>("/auth/login", std::move(body), options.limits);
  if (!login) co_return std::move(login).take_error();
  {
    // Reached only after the login succeeded, so a failed attempt leaves the earlier record as it
    // was. The fields change together under one lock.
    auto auth = app->auth.lock();
    auth->id_token = *id_token;
    auth->email = login->email;
    auth->enrolled = login->enrolled;
    auth->session.reset();  // a new sign-in drops an earlier account session
  }
  co_return auth_snapshot(*app);
}

}  // namespace kelvora
