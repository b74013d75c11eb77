#include "ice_transport.h"

#include <agent.h>
#include <interfaces.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <condition_variable>
#include <stdexcept>

namespace rtc::internal {

namespace {

struct ServerUrl {
  std::string scheme;  // stun, turn, turns
  std::string host;
  uint16_t port = 0;
  std::string transport;  // udp, tcp
};

std::optional<ServerUrl> parse_server_url(const std::string& url) {
  ServerUrl result;
  auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  result.scheme = url.substr(0, colon);
  if (result.scheme != "stun" && result.scheme != "stuns" && result.scheme != "turn" && result.scheme != "turns")
    return std::nullopt;
  std::string rest = url.substr(colon + 1);
  if (auto query = rest.find('?'); query != std::string::npos) {
    std::string params = rest.substr(query + 1);
    rest = rest.substr(0, query);
    if (params.rfind("transport=", 0) == 0) result.transport = params.substr(10);
  }
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (!rest.empty() && rest.front() == '[') {  // IPv6 literal
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    result.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') rest = rest.substr(1); else rest.clear();
  } else if (auto port = rest.rfind(':'); port != std::string::npos) {
    result.host = rest.substr(0, port);
    rest = rest.substr(port + 1);
  } else {
    result.host = rest;
    rest.clear();
  }
  bool secure = result.scheme == "turns" || result.scheme == "stuns";
  result.port = secure ? 5349 : 3478;
  if (!rest.empty()) {
    try {
      int port = std::stoi(rest);
      if (port <= 0 || port > 65535) return std::nullopt;
      result.port = static_cast<uint16_t>(port);
    } catch (...) {
      return std::nullopt;
    }
  }
  if (result.host.empty()) return std::nullopt;
  return result;
}

// libnice wants numeric addresses for its servers.
std::optional<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[NI_MAXHOST];
  bool ok = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
  freeaddrinfo(found);
  if (!ok) return std::nullopt;
  return std::string(text);
}

Candidate to_candidate(const NiceCandidate* c) {
  Candidate result;
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST: result.type = CandidateType::host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: result.type = CandidateType::srflx; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: result.type = CandidateType::prflx; break;
    case NICE_CANDIDATE_TYPE_RELAYED: result.type = CandidateType::relay; break;
  }
  result.transport = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  char address[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, address);
  result.address = address;
  result.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
  result.priority = c->priority;
  return result;
}

// The connection-address field (fifth token) of an "a=candidate:" line.
std::string candidate_address(const std::string& line) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return {};
    while (pos < line.size() && line[pos] == ' ') ++pos;
  }
  return line.substr(pos, line.find(' ', pos) - pos);
}

// A key frame leaves the sender as a burst of a few hundred datagrams. The system's default
// receive buffer holds about a hundred of them, so a receiving thread that is held up for a
// moment loses the rest of the frame. Ask for room for several such bursts; the system caps
// the request at its own limit.
constexpr int receive_buffer_bytes = 4 * 1024 * 1024;

void widen_receive_buffer(NiceAgent* agent, unsigned stream, unsigned component) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
  if (!socket) return;
  const int fd = g_socket_get_fd(socket);
  int size = receive_buffer_bytes;
  if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  g_object_unref(socket);
}

}  // namespace

struct IceTransport::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  unsigned stream_id = 0;
  Callbacks callbacks;
  std::function<bool()> drop_datagram;
  std::atomic<bool> stopped{false};
  std::atomic<bool> gathering_done{false};
  std::atomic<bool> released{false};
  // Held shared by every call into the agent, exclusively by the teardown that frees it.
  std::shared_mutex agent_mutex;
  // Held while a callback runs; stop() takes it so that no callback is running when it returns.
  std::recursive_mutex callback_mutex;
  std::thread::id loop_thread;
  // Set once the loop thread has left its loop and given back OpenSSL's state for itself.
  std::mutex loop_left_mutex;
  std::condition_variable loop_left_cv;
  bool loop_left = false;

  static void on_receive(NiceAgent*, unsigned, unsigned, unsigned length, char* data, void* user) {
    auto* self = static_cast<Loop*>(user);
    if (self->stopped) return;  // the teardown's own signals: no need for the lock
    std::lock_guard lock(self->callback_mutex);
    if (self->stopped || length == 0) return;
    if (self->drop_datagram && self->drop_datagram()) return;
    if (self->callbacks.datagram) self->callbacks.datagram({reinterpret_cast<const uint8_t*>(data), length});
  }

  static void on_component_state(NiceAgent*, unsigned, unsigned, unsigned state, void* user) {
    auto* self = static_cast<Loop*>(user);
    if (self->stopped) return;  // the teardown's own signals: no need for the lock
    std::lock_guard lock(self->callback_mutex);
    if (self->stopped || !self->callbacks.state) return;
    switch (state) {
      case NICE_COMPONENT_STATE_GATHERING: self->callbacks.state(IceState::gathering); break;
      case NICE_COMPONENT_STATE_CONNECTING: self->callbacks.state(IceState::checking); break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY: self->callbacks.state(IceState::connected); break;
      case NICE_COMPONENT_STATE_FAILED: self->callbacks.state(IceState::failed); break;
      default: break;
    }
  }

  static void on_selected_pair(NiceAgent* agent, unsigned stream, unsigned component, NiceCandidate*, NiceCandidate*,
                               void*) {
    widen_receive_buffer(agent, stream, component);
  }

  static void on_gathering_done(NiceAgent*, unsigned, void* user) {
    auto* self = static_cast<Loop*>(user);
    std::lock_guard lock(self->callback_mutex);
    self->gathering_done = true;
    if (!self->stopped && self->callbacks.gathering_done) self->callbacks.gathering_done();
  }

  // The loop thread: runs until stop(), then releases TURN allocations and frees everything.
  static void run(std::shared_ptr<Loop> self) {
    g_main_context_push_thread_default(self->context);
    g_main_loop_run(self->loop);
    // Stopped: no callback reaches DTLS from here on. The handshake ran on this thread, so
    // OpenSSL keeps random generators for it until the thread ends; the teardown below can
    // take seconds and outlive the program's own exit, so give them back now. stop() waits for
    // this: a program that exits right after it would otherwise run OpenSSL's clean-up at exit
    // before this thread got here, and the generators would be lost with the thread.
    OPENSSL_thread_stop();
    {
      std::lock_guard lock(self->loop_left_mutex);
      self->loop_left = true;
    }
    self->loop_left_cv.notify_all();
    {
      std::unique_lock lock(self->agent_mutex);
      nice_agent_close_async(
          self->agent, [](GObject*, GAsyncResult*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); },
          self->loop);
    }
    GSource* timeout = g_timeout_source_new(static_cast<guint>(kTurnReleaseWait.count()));  // a TURN server that does not answer
    g_source_set_callback(
        timeout, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return FALSE; },
        self->loop, nullptr);
    g_source_attach(timeout, self->context);
    g_source_unref(timeout);
    g_main_loop_run(self->loop);
    {
      std::unique_lock lock(self->agent_mutex);
      nice_agent_remove_stream(self->agent, self->stream_id);
      g_object_unref(self->agent);
      self->agent = nullptr;
    }
    while (g_main_context_iteration(self->context, FALSE)) {
    }
    g_main_context_pop_thread_default(self->context);
    g_main_loop_unref(self->loop);
    g_main_context_unref(self->context);
    {
      std::lock_guard lock(self->callback_mutex);
      self->callbacks = {};  // drop what the callbacks hold here, on our own thread
    }
    self->released = true;
  }
};


IceTransport::IceTransport(const Configuration& configuration, Callbacks callbacks) : loop_(std::make_shared<Loop>()) {
  Loop& l = *loop_;
  l.callbacks = std::move(callbacks);
  l.drop_datagram = configuration.drop_datagram;
  l.context = g_main_context_new();
  l.loop = g_main_loop_new(l.context, FALSE);
  // Without libnice's consent freshness: it sends one check every 4 to 6 s, never resends one, and
  // fails the pair for good 10 s after the last answer, so a single check lost in a congested
  // bottleneck's queue ended a session whose peer was still sending. The checks still go every 4 to
  // 6 s (keepalive-conncheck) and libnice still gives up after 50 s without an answer; a peer that
  // has gone is found by the connection's own supervision, by what it hears from the peer.
  l.agent = nice_agent_new_full(l.context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  if (!l.agent) {
    g_main_loop_unref(l.loop);
    g_main_context_unref(l.context);
    throw std::runtime_error("cannot create the ICE agent");
  }
  g_object_set(l.agent, "ice-tcp", FALSE, "ice-udp", TRUE, "keepalive-conncheck", TRUE, nullptr);
  // UPnP port mapping would hold gathering back by its 200 ms time-out and is no use to us.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(l.agent), "upnp")) g_object_set(l.agent, "upnp", FALSE, nullptr);
  if (configuration.ice_transport_policy == IceTransportPolicy::relay) g_object_set(l.agent, "force-relay", TRUE, nullptr);
  add_local_addresses();
  g_signal_connect(l.agent, "component-state-changed", G_CALLBACK(Loop::on_component_state), &l);
  g_signal_connect(l.agent, "candidate-gathering-done", G_CALLBACK(Loop::on_gathering_done), &l);
  g_signal_connect(l.agent, "new-selected-pair-full", G_CALLBACK(Loop::on_selected_pair), &l);
  l.stream_id = nice_agent_add_stream(l.agent, 1);
  if (l.stream_id == 0) {
    g_object_unref(l.agent);
    g_main_loop_unref(l.loop);
    g_main_context_unref(l.context);
    throw std::runtime_error("cannot add the ICE stream");
  }
  gchar *ufrag = nullptr, *pwd = nullptr;
  nice_agent_get_local_credentials(l.agent, l.stream_id, &ufrag, &pwd);
  ufrag_ = ufrag ? ufrag : "";
  pwd_ = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
  apply_servers(configuration);
  nice_agent_attach_recv(l.agent, l.stream_id, 1, l.context, Loop::on_receive, &l);
  std::thread thread(Loop::run, loop_);
  l.loop_thread = thread.get_id();
  thread.detach();
}

IceTransport::~IceTransport() { stop(); }

// The agent for one call that can emit libnice's signals from inside it (gathering, remote
// credentials and candidates): those run our callbacks, which take the callback lock and then,
// through DTLS, send, which takes the agent lock. Holding the agent lock across such a call
// would order the two locks both ways, so the call is made without it, on a reference of its
// own that keeps the agent alive should the loop thread's teardown release its one meanwhile.
IceTransport::AgentCall IceTransport::agent_for_call() const {
  std::shared_lock lock(loop_->agent_mutex);
  if (loop_->stopped || !loop_->agent) return AgentCall{nullptr};
  return AgentCall{static_cast<NiceAgent*>(g_object_ref(loop_->agent))};
}

IceTransport::AgentCall::~AgentCall() {
  if (agent) g_object_unref(agent);
}

bool IceTransport::gathering_done() const { return loop_->gathering_done; }

bool IceTransport::released() const { return loop_->released; }

void IceTransport::apply_servers(const Configuration& configuration) {
  NiceAgent* agent = loop_->agent;
  bool stun_set = false;
  for (const auto& server : configuration.ice_servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_server_url(url);
      if (!parsed) continue;  // an unusable entry is skipped, as browsers do
      auto address = resolve(parsed->host);
      if (!address) continue;
      if (parsed->scheme == "stun" || parsed->scheme == "stuns") {
        if (stun_set) continue;  // libnice takes one STUN server
        g_object_set(agent, "stun-server", address->c_str(), "stun-server-port", static_cast<guint>(parsed->port), nullptr);
        stun_set = true;
        continue;
      }
      // libnice speaks TURN over UDP and TCP but has no TLS of its own: a "turns" server would be
      // sent our TURN requests, user name included, in the clear over TCP. Such entries are skipped.
      if (parsed->scheme == "turns") continue;
      NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
      if (parsed->transport == "tcp") type = NICE_RELAY_TYPE_TURN_TCP;
      nice_agent_set_relay_info(agent, loop_->stream_id, 1, address->c_str(), parsed->port, server.username.c_str(),
                                server.credential.c_str(), type);
    }
  }
}

// libnice leaves loopback out when it picks the host's addresses itself. On a host whose only
// interface is loopback that would leave no candidate at all, so loopback is then used.
void IceTransport::add_local_addresses() {
  GList* outside = nice_interfaces_get_local_ips(FALSE);
  bool only_loopback = outside == nullptr;
  g_list_free_full(outside, g_free);
  if (!only_loopback) return;
  GList* all = nice_interfaces_get_local_ips(TRUE);
  for (GList* item = all; item; item = item->next) {
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, static_cast<const char*>(item->data)))
      nice_agent_add_local_address(loop_->agent, &address);
  }
  g_list_free_full(all, g_free);
}

void IceTransport::set_controlling(bool controlling) {
  std::shared_lock lock(loop_->agent_mutex);
  if (loop_->stopped) return;
  g_object_set(loop_->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

void IceTransport::gather() {
  const AgentCall call = agent_for_call();
  if (!call.agent) return;
  if (!nice_agent_gather_candidates(call.agent, loop_->stream_id))
    Loop::on_gathering_done(nullptr, 0, loop_.get());  // nothing to gather from
}

std::vector<std::string> IceTransport::local_candidates() const {
  std::vector<std::string> lines;
  std::shared_lock lock(loop_->agent_mutex);
  if (loop_->stopped) return lines;
  GSList* list = nice_agent_get_local_candidates(loop_->agent, loop_->stream_id, 1);
  for (GSList* item = list; item; item = item->next) {
    auto* candidate = static_cast<NiceCandidate*>(item->data);
    gchar* line = nice_agent_generate_local_candidate_sdp(loop_->agent, candidate);
    if (line) lines.emplace_back(line);
    g_free(line);
    nice_candidate_free(candidate);
  }
  g_slist_free(list);
  return lines;
}

void IceTransport::set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates) {
  const AgentCall call = agent_for_call();
  if (!call.agent) return;
  NiceAgent* agent = call.agent;
  unsigned stream = loop_->stream_id;
  nice_agent_set_remote_credentials(agent, stream, ufrag.c_str(), pwd.c_str());
  GSList* list = nullptr;
  for (const auto& line : candidates) {
    std::string address = candidate_address(line);
    if (address.size() > 6 && address.compare(address.size() - 6, 6, ".local") == 0) continue;  // mDNS: not resolvable here
    std::string full = line.rfind("a=", 0) == 0 ? line : "a=" + line;
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent, stream, full.c_str());
    if (candidate) list = g_slist_append(list, candidate);
  }
  if (list) nice_agent_set_remote_candidates(agent, stream, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  nice_agent_peer_candidate_gathering_done(agent, stream);
}

bool IceTransport::send(std::span<const uint8_t> datagram) {
  std::shared_lock lock(loop_->agent_mutex);
  if (loop_->stopped) return false;
  if (loop_->drop_datagram && loop_->drop_datagram()) return true;
  int sent = nice_agent_send(loop_->agent, loop_->stream_id, 1, static_cast<guint>(datagram.size()),
                             reinterpret_cast<const gchar*>(datagram.data()));
  return sent >= 0;
}

std::optional<CandidatePair> IceTransport::selected_pair() const {
  std::shared_lock lock(loop_->agent_mutex);
  if (loop_->stopped) return std::nullopt;
  NiceCandidate *local = nullptr, *remote = nullptr;
  if (!nice_agent_get_selected_pair(loop_->agent, loop_->stream_id, 1, &local, &remote) || !local || !remote)
    return std::nullopt;
  return CandidatePair{to_candidate(local), to_candidate(remote)};
}

void IceTransport::stop() {
  if (loop_->stopped.exchange(true)) return;
  const bool on_loop_thread = std::this_thread::get_id() == loop_->loop_thread;
  // Wait for a callback in progress (unless we are inside one, on the loop thread).
  if (!on_loop_thread) std::lock_guard lock(loop_->callback_mutex);
  // Our own reference: the loop thread may end and release the context while this call is
  // still inside GLib.
  GMainContext* context = g_main_context_ref(loop_->context);
  g_main_context_invoke(
      context, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return FALSE; },
      loop_->loop);
  g_main_context_unref(context);
  // The loop thread leaves its loop as soon as it runs; no callback can hold it up any more.
  // On the loop thread itself that happens once this call has returned.
  if (on_loop_thread) return;
  std::unique_lock lock(loop_->loop_left_mutex);
  loop_->loop_left_cv.wait_for(lock, kLoopLeaveWait, [&] { return loop_->loop_left; });
}

}  // namespace rtc::internal
