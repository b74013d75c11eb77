/*
 * Finds, downloads and installs a new release of the program over HTTPS, and starts programs.
 * check_for_update fetches the manifest and read_manifest turns it into a ReleaseInfo;
 * download_release fetches the bytes that it names into memory; install_release checks their
 * signature and then swaps the executable file. Both requests go through open_get, which returns a
 * connection whose response is still to be read. Failures come back as Result texts, with a prefix
 * that tells which stage failed. The steps share no state: the caller carries the ReleaseInfo and
 * the data from one to the next.
 */
#include "desktop/shell/updater.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "desktop/shell/minisign.h"
#include "rc-net/tls_client.h"

// POSIX leaves this declaration to the program. spawn_program hands it on, so that the child
// inherits the environment.
extern char** environ;

namespace kelvora::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, which is why
// the results below are unpacked with structured bindings.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The host appears twice because its uses differ: host is resolved and matched against the
// certificate, while host_header keeps the brackets and port as written in the address. For
// "[h]:8443" they are "h" and "[h]:8443".
struct HttpsAddress {
  std::string host;  // without brackets
  std::string port = "443";
  std::string host_header;
  std::string target;
};

// Splits at the first slash after the scheme: "host:8443/a/b" gives the authority "host:8443" and
// the target "/a/b". With no slash the target is "/".
runtime::Result<HttpsAddress> parse_https(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (!std::string_view(url).starts_with(scheme)) return runtime::error("not an https address: " + url);
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  HttpsAddress a;
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  a.host_header = authority;
  // Refused before the host is split off, so a user part can't be mistaken for the host or the
  // port.
  if (authority.find('@') != std::string::npos) return runtime::error("an address with user information: " + url);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return runtime::error("invalid address: " + url);
    // For "[h]:8443" the closing bracket is at index 2, so the host is the one character from
    // index 1 and the port starts at index 4. Colons inside the brackets are never taken for the
    // port separator.
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return runtime::error("invalid address: " + url);
      a.port = authority.substr(close + 2);
    }
  } else {
    // Without a colon the position is npos, substr then takes the whole authority, and the port
    // stays 443.
    auto colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) a.port = authority.substr(colon + 1);
  }
  // Also catches a colon with nothing after it, which would leave an empty port.
  if (a.host.empty() || a.port.empty() || a.port.find_first_not_of("0123456789") != std::string::npos)
    return runtime::error("invalid address: " + url);
  return a;
}

// The error code of a failed handshake says little about a rejected certificate, so OpenSSL's
// verification result, such as an expired certificate, is added when there is one.
std::string tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "TLS error: " + ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
  return text;
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Both parts are on the heap, so their addresses hold while the Connection is moved out to the
// caller. The stream is declared after the context it was made from and is therefore destroyed
// first.
struct Connection {
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<Stream> stream;
};

// Connects, checks the server's certificate for the address's host and sends a GET.
asio::awaitable<runtime::Result<Connection>> open_get(const HttpsAddress& a, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  Connection c;
  try {
    c.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The system trust store; SSL_CERT_FILE and SSL_CERT_DIR replace it when set.
    c.tls->set_default_verify_paths();
    // Without verify_peer a client handshake would accept a certificate that does not verify.
    c.tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.tls->native_handle(), TLS1_2_VERSION);
  } catch (const boost::system::system_error& e) {
    co_return runtime::error("TLS error: " + e.code().message());
  }
  c.stream = std::make_unique<Stream>(executor, *c.tls);
  // Must come before the handshake, during which the certificate is checked. A chain that verifies
  // shows only that some known authority issued it; the host has to be matched as well.
  if (!rc_net::expect_tls_peer(c.stream->native_handle(), a.host))
    co_return runtime::error("TLS error: cannot check the certificate for " + a.host);

  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(a.host, a.port, kTuple);
  if (rec) co_return runtime::error("cannot resolve " + a.host + ": " + rec.message());
  auto& socket = beast::get_lowest_layer(*c.stream);
  // The deadline covers the operations that follow until it is set again, so it is renewed before
  // each step and every one gets the full timeout.
  socket.expires_after(timeout);
  auto [cec, ep] = co_await socket.async_connect(endpoints, kTuple);
  if (cec) co_return runtime::error("cannot connect to " + a.host_header + ": " + cec.message());
  socket.expires_after(timeout);
  auto [hec] = co_await c.stream->async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return runtime::error(tls_failure(hec, c.stream->native_handle()));

  http::request<http::empty_body> request{http::verb::get, a.target, 11};
  request.set(http::field::host, a.host_header);
  request.set(http::field::user_agent, "Kelvora updater");
  request.set(http::field::accept, "*/*");
  // Each connection serves one request, so the server is told not to keep it open.
  request.set(http::field::connection, "close");
  socket.expires_after(timeout);
  auto [wec, written] = co_await http::async_write(*c.stream, request, kTuple);
  if (wec) co_return runtime::error("the request to " + a.host_header + " failed: " + wec.message());
  co_return c;
}

// A missing key and a value of another type both give an empty string. read_manifest treats that
// as an error for the url and the signature, and as simply absent for the date and the notes.
std::string json_text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// Chosen when the program is compiled, so it names the build and not the machine: a 32-bit x86
// build on a 64-bit system gives linux-i686.
std::string update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// An empty optional means that there is nothing newer, which is not an error. The version is
// compared before the platforms are looked at, so a manifest without an entry for this platform
// fails only when its version is newer.
runtime::Result<std::optional<ReleaseInfo>> read_manifest(const std::string& body, const UpdaterSettings& settings) {
  // The false turns off exceptions: malformed text gives a discarded value, tested on the next
  // line.
  auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return runtime::error("the release manifest is not a JSON object");
  auto version_field = manifest.find("version");
  if (version_field == manifest.end() || !version_field->is_string())
    return runtime::error("the release manifest has no version");
  std::string version_text = version_field->get<std::string>();
  std::string_view bare = version_text;
  if (bare.starts_with("v")) bare.remove_prefix(1);
  auto version = SemVer::parse(bare);
  if (!version) return runtime::error("the release manifest's version is not a semantic version: " + version_text);
  // Equal and older versions both end here. With 1.4.0 running, "v1.4.0" and "1.3.9" give no
  // release, while "1.4.1" goes on.
  if (version->compare(settings.current_version) <= 0) return std::optional<ReleaseInfo>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return runtime::error("the release manifest has no platforms");
  auto entry = platforms->find(settings.platform);
  if (entry == platforms->end() || !entry->is_object())
    return runtime::error("the release manifest has no release for platform " + settings.platform);
  ReleaseInfo release;
  release.url = json_text(*entry, "url");
  release.signature = json_text(*entry, "signature");
  if (release.url.empty() || release.signature.empty())
    return runtime::error("the release for platform " + settings.platform + " lacks its url or signature");
  release.current_version = settings.current_version.text();
  release.version = version->text();
  release.date = json_text(manifest, "pub_date");
  release.body = json_text(manifest, "notes");
  // Comes last because the move empties the manifest that the fields above are read from.
  release.raw_json = std::move(manifest);
  return std::optional<ReleaseInfo>(std::move(release));
}

// Settings are taken by value, so the coroutine's frame keeps them alive while it is suspended.
runtime::Task<runtime::Result<std::optional<ReleaseInfo>>> check_for_update(UpdaterSettings settings) {
  if (settings.config.endpoints.empty()) co_return runtime::error("the updater has no endpoint");
  if (settings.config.pubkey.empty()) co_return runtime::error("the updater has no public key");
  auto address = parse_https(settings.config.endpoints.front());
  if (!address) co_return runtime::error("update check failed: " + address.error());
  auto connection = co_await open_get(*address, settings.timeout);
  if (!connection) co_return runtime::error("update check failed: " + connection.error());
  Stream& stream = *connection->stream;

  http::response_parser<http::string_body> parser;
  // Bounds what a server can make the program hold in memory; a longer body ends the read with an
  // error.
  parser.body_limit(settings.max_manifest_bytes);
  beast::flat_buffer buffer;
  beast::get_lowest_layer(stream).expires_after(settings.timeout);
  auto [ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return runtime::error("update check failed: " + ec.message());
  const auto& response = parser.get();
  // A server may answer 204 to say that there is no update. Any other status but 200 is an error,
  // redirects included, since they are not followed.
  if (response.result() == http::status::no_content) co_return std::optional<ReleaseInfo>();
  if (response.result() != http::status::ok)
    co_return runtime::error(fmt::format("update check failed: HTTP {}", response.result_int()));
  co_return read_manifest(response.body(), settings);
}

// Returns the bytes as received, with no check of the signature; that is the work of
// install_release. A failure after the started event sends no finished event, so the caller learns
// of it from the result alone.
runtime::Task<runtime::Result<std::vector<std::uint8_t>>> download_release(
    UpdaterSettings settings, ReleaseInfo release, std::function<void(const DownloadEvent&)> on_event) {
  auto address = parse_https(release.url);
  if (!address) co_return runtime::error("download failed: " + address.error());
  auto connection = co_await open_get(*address, settings.timeout);
  if (!connection) co_return runtime::error("download failed: " + connection.error());
  Stream& stream = *connection->stream;

  // buffer_body writes into memory supplied for each read, which allows progress to be reported
  // while the body arrives.
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(settings.max_release_bytes);
  beast::flat_buffer buffer;
  beast::get_lowest_layer(stream).expires_after(settings.timeout);
  auto [hec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) co_return runtime::error("download failed: " + hec.message());
  if (parser.get().result() != http::status::ok)
    co_return runtime::error(fmt::format("download failed: HTTP {}", parser.get().result_int()));
  std::optional<std::uint64_t> length;
  // A chunked response declares no length. The started event then carries none, and the message
  // for a broken connection leaves out the total.
  if (auto declared = parser.content_length()) length = *declared;
  on_event({DownloadEvent::Kind::started, length});

  std::vector<std::uint8_t> data;
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    // The parser moves data and size forward as it fills the chunk, so both are set again before
    // every read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::get_lowest_layer(stream).expires_after(settings.timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    // need_buffer only says that the chunk is full and more of the body is to come.
    if (ec == http::error::need_buffer) ec = {};
    // size now holds the room left: with 65000 of 65536 bytes still free, 536 arrived. They are
    // stored before the errors are looked at, so the byte count in the message below includes
    // them.
    std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) {
      data.insert(data.end(), chunk.data(), chunk.data() + got);
      on_event({DownloadEvent::Kind::progress, got});
    }
    // Three forms of an early close: the HTTP message is incomplete, the socket ended, or the peer
    // left without the TLS closing message.
    if (ec == http::error::partial_message || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      std::string expected = length ? fmt::format(" of {}", *length) : std::string();
      co_return runtime::error(fmt::format("download failed: the connection closed after {}{} bytes", data.size(), expected));
    }
    if (ec == http::error::body_limit)
      co_return runtime::error(fmt::format("download failed: the release is larger than {} bytes", settings.max_release_bytes));
    if (ec) co_return runtime::error("download failed: " + ec.message());
  }
  on_event({DownloadEvent::Kind::finished, std::nullopt});
  co_return data;
}

// The signature is checked over the same bytes in memory that are then written, and before the
// disk is touched, so a failed check leaves the installed program as it was.
runtime::Result<void> install_release(const UpdaterSettings& settings, const ReleaseInfo& release,
                                      std::span<const std::uint8_t> data) {
  auto verified = verify_minisign(data, release.signature, settings.config.pubkey);
  if (!verified) return runtime::error("the update was not installed: " + verified.error());
  if (settings.executable.empty()) return runtime::error("the update was not installed: the program's path is unknown");
  auto replaced = replace_file_atomically(settings.executable, data);
  if (!replaced) return runtime::error("the update was not installed: " + replaced.error());
  return {};
}

// Writes a complete new file beside the target and renames it over the old one, so that the
// target's name refers to either the old content or the new, never to half of it. A process
// running the old file keeps it, because the rename changes the name and not the open file.
runtime::Result<void> replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> data) {
  struct stat current{};
  mode_t mode = 0755;
  // Keeps the permission bits of the file being replaced; 0755 is for a target that can't be read
  // with stat, such as one that does not exist yet.
  if (::stat(target.c_str(), &current) == 0) mode = current.st_mode & 07777;
  std::random_device random;
  // The temporary file has to be in the target's own folder, since rename does not work across
  // file systems.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  const std::filesystem::path temp =
      dir / fmt::format(".{}.update-{:08x}", target.filename().string(), random());
  // O_EXCL makes open fail if the name is already taken, so no existing file or link is written
  // through. The file stays private to its owner until its content is complete.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return runtime::error(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
  auto fail = [&](const char* what) {
    // close and unlink may overwrite errno, so it is saved before the clean-up.
    int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return runtime::error(fmt::format("cannot {} {}: {}", what, temp.string(), std::strerror(saved)));
  };
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    // A signal interrupted the call before anything was written, so it is tried again. Short
    // writes are handled by the advancing offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    written += static_cast<std::size_t>(n);
  }
  // Set through fchmod because the mode given to open is reduced by the umask.
  if (::fchmod(fd, mode) != 0) return fail("set the permissions of");
  // The content must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    // After a failed close the descriptor must not be closed again, as its number may already
    // belong to another file; -1 makes fail skip that.
    fd = -1;
    return fail("close");
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return runtime::error(fmt::format("cannot replace {}: {}", target.string(), std::strerror(saved)));
  }
  // The rename itself reaches the disk with the folder.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a failure to open or flush the folder is not
  // reported.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// Returns once the child is started and does not wait for it to end.
runtime::Result<void> spawn_program(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(executable.string());
  for (const auto& a : args) argv_text.push_back(a);
  // The pointers are taken in a second pass, after argv_text is complete: growing that vector
  // moves its strings and could leave earlier pointers dangling.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not read here.
  if (rc != 0) return runtime::error(fmt::format("cannot start {}: {}", executable.string(), std::strerror(rc)));
  return {};
}

// An empty path stands for failure, the value that install_release reports as an unknown program
// path.
std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace kelvora::shell
