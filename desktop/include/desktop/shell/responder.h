#pragma once
// The one reply of a page invocation: a JSON value, raw bytes or an error text.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvora::shell {

struct Reply {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  std::string text;                 // compact JSON text (json) or the error text (error)
  std::vector<std::uint8_t> bytes;  // the raw bytes (bytes)
};

// A copyable handle that takes exactly one reply; every later reply is ignored. Copies share
// the reply, and any copy may answer from any thread. When the last copy is dropped without an
// answer, the invocation is answered with the error "command {name} ended without a reply", so
// the page's promise never waits for ever.
class Responder {
 public:
  // `deliver` receives the one reply; it is called on the thread that answers (or that drops
  // the last copy) and must therefore be safe to call from any thread.
  using Deliver = std::function<void(Reply)>;
  Responder(std::string command, Deliver deliver);

  void json(std::string compact_json) const;
  void bytes(std::vector<std::uint8_t> data) const;
  void error(std::string text) const;
  bool answered() const;

 private:
  struct State;
  void answer(Reply reply) const;
  std::shared_ptr<State> state_;
};

}  // namespace kelvora::shell
