/*
 * Starts a local coturn as a child process and hands tests the URLs to reach it. The constructor
 * does all the work in order: it picks ports, makes a certificate if TLS is wanted, launches the
 * server and polls its log for a startup message. The URL methods then only format the ports
 * chosen there.
 */
#pragma once
// coturn on 127.0.0.1 for relay-only tests, on ports picked for this test process.
#include "peer_connection_process.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <vector>
#include <sstream>

namespace rtc::testing {

// A port that is free for both UDP and TCP on 127.0.0.1 at the moment of asking.
inline uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 lets the kernel choose a UDP port, and getsockname writes that number back into the
    // address, so the TCP bind below tries the same one.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    uint16_t port = ntohs(address.sin_port);
    close(udp);
    close(tcp);
    // Staying below 49000 keeps listening ports clear of the relay ranges, which start at 49152.
    if (ok && port < 49000) return port;
  }
  throw std::runtime_error("no free port");
}

class TurnServer {
 public:
  // With `tls`, it also listens for TURN over TLS, with a self-signed certificate made here (coturn takes
  // plain TCP on that port as well).
  explicit TurnServer(const std::string& directory, bool tls = false) : log_(directory + "/turnserver.log") {
    port_ = free_port();
    // Spreads concurrent test processes over 150 blocks of 100 relay ports: pid 1234 gives 1234 %
    // 150 = 34, so 52552 to 52651. The highest block ends at 64151.
    int relay_base = 49152 + static_cast<int>(getpid() % 150) * 100;
    std::vector<std::string> args{"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port_), "--min-port=" + std::to_string(relay_base),
                                  "--max-port=" + std::to_string(relay_base + 99), "--lt-cred-mech", "--user=u:p",
                                  "--realm=kelvora", "--allow-loopback-peers", "--no-cli", "--no-dtls", "--fingerprint",
                                  "--log-file=stdout", "--simple-log", "--pidfile=" + directory + "/turnserver.pid"};
    if (tls) {
      // free_port() has closed its sockets by the time it returns, so a second call may yield the
      // same number again.
      do {
        tls_port_ = free_port();
      } while (tls_port_ == port_);
      const std::string cert = directory + "/turn.crt", key = directory + "/turn.key";
      ChildProcess openssl;
      openssl.start({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                     "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                    directory + "/openssl.log");
      // The server needs both files at startup, so wait up to 20 s (400 × 50 ms) for openssl to
      // exit.
      for (int i = 0; i < 400 && openssl.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      args.push_back("--tls-listening-port=" + std::to_string(tls_port_));
      args.push_back("--cert=" + cert);
      args.push_back("--pkey=" + key);
    } else {
      args.push_back("--no-tls");
    }
    process_.start(args, log_);
    // Ready once it listens.
    for (int i = 0; i < 100; ++i) {
      // Reopened on each pass to read the whole log afresh, for at most about 5 s.
      std::ifstream in(log_);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("Total General servers") != std::string::npos || text.str().find("listener opened") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }
  std::string tcp_url() const { return url() + "?transport=tcp"; }
  std::string tls_url() const { return "turns:127.0.0.1:" + std::to_string(tls_port_); }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
  uint16_t port_ = 0;
  // Stays 0 without `tls`, so tls_url() is meaningful only with it.
  uint16_t tls_port_ = 0;
  ChildProcess process_;
};

}  // namespace rtc::testing
