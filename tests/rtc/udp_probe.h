// What a process holds of UDP, and whether anything still answers there: the UDP sockets a process
// has open (its descriptors matched against its network namespace's tables), and the STUN binding
// request of an ICE connectivity check sent to such a port to see whether an agent still answers
// it. A test takes the sockets of a live session, ends the session and asks both questions again.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stun/usages/ice.h>

namespace kelvora::udp_probe {

struct UdpSocket {
  unsigned long inode = 0;
  bool v6 = false;
  std::uint16_t port = 0;
  bool operator<(const UdpSocket& o) const { return inode < o.inode; }
  bool operator==(const UdpSocket& o) const { return inode == o.inode; }
};

inline std::string describe(const std::vector<UdpSocket>& sockets) {
  std::string out;
  for (const auto& s : sockets) out += (out.empty() ? "" : ", ") + std::string(s.v6 ? "udp6:" : "udp:") + std::to_string(s.port);
  return out.empty() ? "none" : out;
}

// The socket inodes among `pid`'s descriptors.
inline std::set<unsigned long> socket_inodes_of(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return inodes;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[128];
    const ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(dir);
  return inodes;
}

// The UDP sockets (IPv4 and IPv6) that `pid` holds open, from the tables of its own namespace.
inline std::vector<UdpSocket> udp_sockets_of(pid_t pid) {
  const std::set<unsigned long> held = socket_inodes_of(pid);
  std::vector<UdpSocket> out;
  for (const bool v6 : {false, true}) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + (v6 ? "udp6" : "udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      if (!held.count(inode)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      UdpSocket s;
      s.inode = inode;
      s.v6 = v6;
      s.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      out.push_back(s);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The sockets of `now` that `before` did not hold.
inline std::vector<UdpSocket> added(const std::vector<UdpSocket>& before, const std::vector<UdpSocket>& now) {
  std::vector<UdpSocket> out;
  for (const auto& s : now)
    if (std::find(before.begin(), before.end(), s) == before.end()) out.push_back(s);
  return out;
}

// The sockets of `which` that `pid` still holds open.
inline std::vector<UdpSocket> still_open(pid_t pid, const std::vector<UdpSocket>& which) {
  const std::vector<UdpSocket> now = udp_sockets_of(pid);
  std::vector<UdpSocket> out;
  for (const auto& s : which)
    if (std::find(now.begin(), now.end(), s) != now.end()) out.push_back(s);
  return out;
}

// The sockets of `which` that `pid` still holds once an agent's teardown, which runs on the
// agent's own thread, has had `limit` to close them (polled, so a prompt close costs little).
inline std::vector<UdpSocket> left_open(pid_t pid, const std::vector<UdpSocket>& which,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<UdpSocket> left = still_open(pid, which);
  while (!left.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = still_open(pid, which);
  }
  return left;
}

// The ICE credentials of an agent, as its description gives them.
struct IceCredentials {
  std::string ufrag, pwd;
  bool controlling = false;  // its role: the offerer's agent controls
};

// The credentials in a description's "a=ice-ufrag" and "a=ice-pwd" lines.
inline IceCredentials ice_credentials(const std::string& sdp, bool controlling) {
  IceCredentials c;
  c.controlling = controlling;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=ice-ufrag:", 0) == 0 && c.ufrag.empty()) c.ufrag = line.substr(12);
    if (line.rfind("a=ice-pwd:", 0) == 0 && c.pwd.empty()) c.pwd = line.substr(10);
  }
  return c;
}

// The ports of a description's UDP candidates.
inline std::set<std::uint16_t> candidate_ports(const std::string& sdp) {
  std::set<std::uint16_t> ports;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("a=candidate:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, address;
    unsigned port = 0;
    if (fields >> foundation >> component >> transport >> priority >> address >> port && port > 0 && port < 65536)
      ports.insert(static_cast<std::uint16_t>(port));
  }
  return ports;
}

// The sockets of `all` on the ports a description's candidates name.
inline std::vector<UdpSocket> on_ports(const std::vector<UdpSocket>& all, const std::set<std::uint16_t>& ports) {
  std::vector<UdpSocket> out;
  for (const auto& s : all)
    if (ports.count(s.port)) out.push_back(s);
  return out;
}

// Sends to the socket's port on loopback, from a socket of its own, the connectivity check a peer
// sends (STUN binding request with USERNAME "{ufrag}:probe", MESSAGE-INTEGRITY keyed with the
// agent's password, FINGERPRINT) and says whether any response to it came back. The check claims
// the agent's own role with a tie-breaker that loses, so a live agent answers with a role
// conflict (487) and changes nothing of its own. Tries `tries` times, waiting `wait` each time.
inline bool answers_connectivity_check(const UdpSocket& at, const IceCredentials& agent_credentials, int tries = 2,
                                       std::chrono::milliseconds wait = std::chrono::milliseconds(600)) {
  const int fd = socket(at.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (at.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(at.port);
    a->sin6_addr = in6addr_loopback;
    to_len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(at.port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_len = sizeof *a;
  }
  static const std::uint16_t known[] = {STUN_ATTRIBUTE_USERNAME,      STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                        STUN_ATTRIBUTE_ERROR_CODE,    STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                        STUN_ATTRIBUTE_PRIORITY,      STUN_ATTRIBUTE_USE_CANDIDATE,
                                        STUN_ATTRIBUTE_ICE_CONTROLLED, STUN_ATTRIBUTE_ICE_CONTROLLING,
                                        0};
  StunAgent agent;
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
  const std::string username = agent_credentials.ufrag + ":probe";
  const std::uint64_t losing_tie = agent_credentials.controlling ? UINT64_MAX : 0;
  bool answered = false;
  for (int attempt = 0; attempt < tries && !answered; ++attempt) {
    StunMessage request;
    std::uint8_t buffer[1280];
    const std::size_t length = stun_usage_ice_conncheck_create(
        &agent, &request, buffer, sizeof buffer, reinterpret_cast<const std::uint8_t*>(username.data()), username.size(),
        reinterpret_cast<const std::uint8_t*>(agent_credentials.pwd.data()), agent_credentials.pwd.size(), false,
        agent_credentials.controlling, 0x6e0001ff, losing_tie, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    if (length == 0) break;
    (void)sendto(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&to), to_len);
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!answered) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t reply[1500];
      const ssize_t n = recv(fd, reply, sizeof reply, 0);
      // A response of either class (success or error) to this very transaction: the class bit
      // C1 set, and the magic cookie and transaction id of the request.
      if (n >= 20 && (reply[0] & 0x01) == 0x01 && std::memcmp(reply + 4, buffer + 4, 16) == 0) answered = true;
    }
  }
  close(fd);
  return answered;
}

// The sockets of `which` on which an agent with these credentials still answers a check, all
// asked at once: a live agent answers within milliseconds, and a port where nothing answers costs
// the whole wait, once for all of them.
inline std::vector<UdpSocket> answering(const std::vector<UdpSocket>& which, const IceCredentials& agent_credentials) {
  std::vector<std::future<bool>> asked;
  for (const auto& s : which)
    asked.push_back(std::async(std::launch::async, [s, agent_credentials] { return answers_connectivity_check(s, agent_credentials); }));
  std::vector<UdpSocket> out;
  for (std::size_t i = 0; i < which.size(); ++i)
    if (asked[i].get()) out.push_back(which[i]);
  return out;
}

}  // namespace kelvora::udp_probe
