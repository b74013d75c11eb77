/*
 * Relays each loopback connection to one of two servers, and prepares the folder and variables of
 * an instance that starts signed in. The accept thread gives each client a thread of its own,
 * which reads the request head, picks the server and then copies bytes both ways with the help of
 * a second thread. The choice holds for the whole connection: later requests on it are not looked
 * at. Descriptors gather in fds_ under the mutex, and the destructor closes them.
 */
#include "signed_in_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace kelvora::e2e {
namespace {

namespace fs = std::filesystem;

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

SplitProxy::SplitProxy(std::uint16_t ws_port, std::uint16_t http_port) : ws_port_(ws_port), http_port_(http_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays zero, so the system picks a free one; getsockname then reads it back for url().
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  accepting_ = std::thread([this] { accept_loop(); });
}

SplitProxy::~SplitProxy() {
  ::shutdown(listener_, SHUT_RDWR);
  // Once the accept thread has ended, nothing adds to threads_, so the joins below can walk it
  // without the lock.
  accepting_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes threads blocked in read, while close waits until after the joins, so that no
    // thread uses a descriptor number that has been given out again. The lock is dropped before
    // joining because serve takes it to record its upstream.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

void SplitProxy::accept_loop() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    fds_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void SplitProxy::serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /ws HTTP/1.1" the space is at 3 and the path starts at 4, where three characters are
  // compared, so longer paths that begin with "/ws" match too.
  const std::size_t path_at = head.find(' ') + 1;
  const bool ws = head.compare(path_at, 3, "/ws") == 0;
  int upstream = connect_loopback(ws ? ws_port_ : http_port_);
  if (upstream < 0) return;
  {
    std::lock_guard lock(mutex_);
    fds_.push_back(upstream);
  }
  // Everything read so far is passed on, including any bytes that came after the blank line.
  if (::write(upstream, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
  std::thread back([client, upstream] { copy(upstream, client); });
  copy(client, upstream);
  back.join();
}

// Moves bytes one way until the source ends, then closes only the write side of the target, so the
// opposite direction can still finish.
void SplitProxy::copy(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

std::map<std::string, std::string> signed_in_env(const fs::path& app_data, const std::string& url,
                                                 const std::string& nickname, bool auto_available,
                                                 std::uint16_t debug_port) {
  fs::create_directories(app_data / "Kelvora");
  std::ofstream(app_data / "Kelvora" / "device.token") << "devtok-" << nickname.size();
  std::ofstream(app_data / "Kelvora" / "prefs.json")
      << R"({"auto_available":)" << (auto_available ? "true" : "false") << R"(,"autostart":false,"device_nickname":")"
      << nickname << R"("})";
  return {{"LOCALAPPDATA", app_data.string()},
          {"RC_SIGNAL_URL", url},
          {"RC_LOG_FILE", ""},
          {"RC_DIAG", ""},
          {"RC_AUTOHOST", ""},
          {"RC_AUTOVIEW", ""},
          {"RC_SYNTH_CAPTURE", "text"},
          {"RC_FORCE_RELAY", ""},
          {"RC_PLAYOUT_DELAY", ""},
          {"RC_PEERGONE_VERIFY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},  // no keyring: the token file is the store
          {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(debug_port)}};
}

}  // namespace kelvora::e2e
