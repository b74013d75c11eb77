/*
 * Sends at most one reply per command, through a state that all copies of a Responder share.
 */
#include "desktop/shell/responder.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

namespace kelvora::shell {

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  // Runs when the last copy is gone, so a command that forgets to answer still ends in an error
  // for the page. An exception leaving a destructor would end the process, hence the catch.
  ~State() {
    if (answered.load()) return;
    try {
      deliver(Reply{Reply::Kind::error, "command " + command + " ended without a reply", {}});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[shell] reply of %s lost: %s\n", command.c_str(), e.what());
    }
  }
};

Responder::Responder(std::string command, Deliver deliver)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Responder::answer(Reply reply) const {
  // The exchange lets one caller through even when several threads answer at once; later replies
  // are dropped.
  if (state_->answered.exchange(true)) return;
  state_->deliver(std::move(reply));
}

void Responder::json(std::string compact_json) const {
  answer(Reply{Reply::Kind::json, std::move(compact_json), {}});
}

void Responder::bytes(std::vector<std::uint8_t> data) const {
  answer(Reply{Reply::Kind::bytes, {}, std::move(data)});
}

void Responder::error(std::string text) const {
  answer(Reply{Reply::Kind::error, std::move(text), {}});
}

bool Responder::answered() const { return state_->answered.load(); }

}  // namespace kelvora::shell
