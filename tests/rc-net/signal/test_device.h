// A device made available for control in the device-connect tests: it holds a presence socket
// to the rendezvous test server and speaks on it as a host would (register, consent to every
// incoming connect or refuse each, offer when the viewer has joined, apply the answer), and
// records what it was told so that a test can wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <runtime/oneshot.h>
#include <runtime/runtime.h>
#include <runtime/select.h>

#include "rc-net/session_setup.h"
#include "rc-net/signal/socket.h"

namespace rc_net::testing {

class TestDevice {
 public:
  struct Options {
    std::string session = "";  // the account session token it registers with
    std::string name = "";     // its display name
    bool allow = true;    // its consent to every incoming connect
    bool consents = true; // whether it answers an incoming connect at all
    // Offer with a real peer connection (and apply the answer), or send `offer` as it is.
    bool real_offer = false;
    std::string offer = "v=0 test offer";
  };

  TestDevice(runtime::Runtime& rt, std::string url, Options options) : rt_(rt), state_(std::make_shared<State>()) {
    auto [quit_tx, quit_rx] = runtime::cancel_pair();
    quit_.emplace(std::move(quit_tx));
    done_.emplace(runtime::spawn_with_handle(rt.executor(), run(std::move(url), std::move(options), state_,
                                                                std::move(quit_rx))));
  }

  // Drops the presence socket and waits for the loop to end.
  ~TestDevice() {
    quit_.reset();
    (void)runtime::block_on(rt_, runtime::timeout(std::chrono::seconds(30), done_->join()));
    if (auto s = session()) (void)runtime::block_on(rt_, s->close_session());
  }

  // Waits until a recorded line equals `line`; false when it did not come within `limit`.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] {
      for (const auto& l : state_->lines) {
        if (l == line) return true;
      }
      return false;
    });
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }

  // The host's session of its real offer, once made.
  std::shared_ptr<Session> session() const {
    std::lock_guard lock(state_->mu);
    return state_->session;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> lines;  // "registered ID", "incoming REQUEST FROM", "peer-joined", ...
    std::shared_ptr<Session> session;
    std::optional<PeerEventReceiver> events;

    void record(std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      changed.notify_all();
    }
  };

  static runtime::Task<void> speak(std::string url, Options options, std::shared_ptr<State> state) {
    auto opened = co_await open_signal_socket(std::move(url));
    if (!opened) {
      state->record("open failed: " + opened.error());
      co_return;
    }
    SignalSocket socket = std::move(*opened);
    const Msg hello = msg::Register{options.session, options.name};
    if (!co_await send_msg(socket, hello)) co_return state->record("register not sent");
    for (;;) {
      auto next = co_await next_message(socket);
      if (!next) co_return state->record("ended: " + next.error());
      if (auto* r = std::get_if<msg::Registered>(&*next)) {
        state->record("registered " + r->device_id);
      } else if (auto* in = std::get_if<msg::IncomingConnect>(&*next)) {
        state->record(fmt::format("incoming {} {}", in->request_id, in->from));
        if (!options.consents) continue;
        const Msg consent = msg::Consent{in->request_id, options.allow};
        if (!co_await send_msg(socket, consent)) co_return state->record("consent not sent");
      } else if (std::holds_alternative<msg::PeerJoined>(*next)) {
        state->record("peer-joined");
        std::string sdp = options.offer;
        if (options.real_offer) {
          std::vector<rtc::IceServer> no_servers;
          auto made = co_await host_offer(std::move(no_servers));
          if (!made) co_return state->record("host_offer failed: " + made.error());
          sdp = made->sdp;
          std::lock_guard lock(state->mu);
          state->session = made->session;
          state->events.emplace(std::move(made->events));
        }
        const Msg offer = msg::Offer{sdp};
        if (!co_await send_msg(socket, offer)) co_return state->record("offer not sent");
      } else if (auto* a = std::get_if<msg::Answer>(&*next)) {
        std::shared_ptr<Session> s;
        {
          std::lock_guard lock(state->mu);
          s = state->session;
        }
        if (!s) {
          state->record("answer " + a->sdp);
          continue;
        }
        auto applied = co_await s->apply_answer(a->sdp);
        state->record(applied ? "answer applied" : "answer refused: " + applied.error());
      } else if (auto* e = std::get_if<msg::Error>(&*next)) {
        state->record("error " + e->reason);
      } else {
        state->record(std::string("other ") + std::string(msg_type(*next)));
      }
    }
  }

  static runtime::Task<void> run(std::string url, Options options, std::shared_ptr<State> state,
                                 runtime::CancelReceiver quit) {
    (void)co_await runtime::select(speak(std::move(url), std::move(options), state), quit.recv());
  }

  runtime::Runtime& rt_;
  std::shared_ptr<State> state_;
  std::optional<runtime::CancelSender> quit_;
  std::optional<runtime::JoinHandle<void>> done_;
};

}  // namespace rc_net::testing
