// The set-up of the whole-program tests of signed-in instances: one loopback port in front of the
// rendezvous test server and the fake account server (the program derives the account server's
// address from the signalling address, so both sit behind one port: "/ws" goes to the rendezvous
// server, everything else to the account server), and an instance's folder as an earlier sign-in
// left it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::e2e {

// One loopback port in front of two servers, chosen by the path of each connection's request.
class SplitProxy {
 public:
  SplitProxy(std::uint16_t ws_port, std::uint16_t http_port);
  ~SplitProxy();
  SplitProxy(const SplitProxy&) = delete;
  SplitProxy& operator=(const SplitProxy&) = delete;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  void accept_loop();
  void serve(int client);
  static void copy(int from, int to);

  std::uint16_t ws_port_, http_port_, port_ = 0;
  int listener_ = -1;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// One instance's folder: its device token and preferences, as an earlier sign-in left them; the
// environment that runs the program on it, with its page on the debugging port `debug_port`.
std::map<std::string, std::string> signed_in_env(const std::filesystem::path& app_data, const std::string& url,
                                                 const std::string& nickname, bool auto_available,
                                                 std::uint16_t debug_port);

}  // namespace kelvora::e2e
