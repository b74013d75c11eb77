#pragma once
// ICE over libnice: one stream with one component (BUNDLE and rtcp-mux), complete candidate
// gathering, STUN and TURN servers from the configuration, keep-alive checks.
// libnice's GLib main loop runs on a thread owned by this transport; the callbacks below are
// called on that thread. Stopping waits only until the loop thread has left its loop and given
// back OpenSSL's state for itself; it then releases TURN allocations, frees the agent (its
// sockets close, its sources go with its main context) and ends by itself; released() tells
// when it has. No callback runs once stop() has returned.
#include "rtc/candidate.h"
#include "rtc/configuration.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace rtc::internal {

enum class IceState { new_, gathering, checking, connected, failed, closed };

class IceTransport {
 public:
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> datagram;
    std::function<void(IceState)> state;
    std::function<void()> gathering_done;
  };

  // Throws std::runtime_error when the agent cannot be made.
  IceTransport(const Configuration& configuration, Callbacks callbacks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  void set_controlling(bool controlling);
  void gather();
  bool gathering_done() const;

  std::string local_ufrag() const { return ufrag_; }
  std::string local_pwd() const { return pwd_; }
  // "a=candidate:..." lines, without line ends.
  std::vector<std::string> local_candidates() const;

  // `candidates` are whole "a=candidate:" lines; mDNS host names (*.local) are skipped.
  void set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates);

  // Sends one datagram; false when no pair is selected or the agent is gone.
  bool send(std::span<const uint8_t> datagram);

  std::optional<CandidatePair> selected_pair() const;

  // Ends the loop thread; no callback runs afterwards. Waits (up to
  // kLoopLeaveWait) until the thread has left its loop, not for the teardown after it.
  void stop();
  static constexpr std::chrono::milliseconds kLoopLeaveWait{2000};
  // True once the agent has been freed after stop(): nothing of it answers on its ports any more.
  bool released() const;
  // How long the teardown after the loop can take at most: TURN servers get this long to answer
  // the release of their allocations.
  static constexpr std::chrono::milliseconds kTurnReleaseWait{2000};

  // What the loop thread shares with this object; it outlives the transport until the thread ends.
  struct Loop;

 private:
  // A reference to the agent held for one call (null once stopped).
  struct AgentCall {
    NiceAgent* agent;
    explicit AgentCall(NiceAgent* a) : agent(a) {}
    AgentCall(const AgentCall&) = delete;
    AgentCall& operator=(const AgentCall&) = delete;
    ~AgentCall();
  };
  AgentCall agent_for_call() const;
  void apply_servers(const Configuration& configuration);
  void add_local_addresses();

  std::shared_ptr<Loop> loop_;
  std::string ufrag_, pwd_;
  std::atomic<bool> gathering_done_{false};
};

}  // namespace rtc::internal
