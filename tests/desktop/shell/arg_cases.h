#pragma once
// Argument cases of the "typed" test command, which decodes s (text), b (boolean), f (f64),
// c (u16), d (i32) and p (u32) in that order; shared by the unit test and the page test.

#include <nlohmann/json.hpp>

#include "desktop/shell/invocation.h"

#include <string>
#include <vector>

namespace kelvora::shell::testing {

struct ArgCase {
  nlohmann::json args;
  std::string error;  // empty: decoding succeeds
};

inline nlohmann::json typed_args(nlohmann::json changes, std::vector<std::string> removed = {}) {
  nlohmann::json args = {{"s", "x"}, {"b", true}, {"f", 0.5}, {"c", 65535}, {"d", -2147483648LL}, {"p", 4294967295LL}};
  for (const auto& [key, value] : changes.items()) args[key] = value;
  for (const auto& key : removed) args.erase(key);
  return args;
}

inline std::vector<ArgCase> bridge_arg_cases() {
  using nlohmann::json;
  return {
      {typed_args(json::object()), ""},
      {typed_args({{"f", 3}, {"extra", "ignored"}}), ""},
      {typed_args(json::object(), {"s"}), "invalid args `s` for command `typed`: command typed missing required key s"},
      {typed_args(json::object(), {"p"}), "invalid args `p` for command `typed`: command typed missing required key p"},
      {typed_args({{"s", 5}}), "invalid args `s` for command `typed`: invalid type: integer `5`, expected a string"},
      {typed_args({{"b", "true"}}), "invalid args `b` for command `typed`: invalid type: string \"true\", expected a boolean"},
      {typed_args({{"f", "x"}}), "invalid args `f` for command `typed`: invalid type: string \"x\", expected f64"},
      {typed_args({{"c", 65536}}), "invalid args `c` for command `typed`: invalid value: integer `65536`, expected u16"},
      {typed_args({{"c", -1}}), "invalid args `c` for command `typed`: invalid value: integer `-1`, expected u16"},
      {typed_args({{"c", 1.5}}), "invalid args `c` for command `typed`: invalid type: floating point `1.5`, expected u16"},
      {typed_args({{"d", 2147483648LL}}), "invalid args `d` for command `typed`: invalid value: integer `2147483648`, expected i32"},
      {typed_args({{"p", nullptr}}), "invalid args `p` for command `typed`: invalid type: null, expected u32"},
      {typed_args({{"p", json::array({1})}}), "invalid args `p` for command `typed`: invalid type: sequence, expected u32"},
      // The first failing argument in decoding order is the one reported.
      {typed_args({{"s", false}, {"p", -1}}), "invalid args `s` for command `typed`: invalid type: boolean `false`, expected a string"},
  };
}

// The "typed" command: decodes its six arguments and answers them as an object.
inline void answer_typed(Invocation& inv) {
  auto s = arg<std::string>(inv, "s");
  if (!s) return;
  auto b = arg<bool>(inv, "b");
  if (!b) return;
  auto f = arg<double>(inv, "f");
  if (!f) return;
  auto c = arg<std::uint16_t>(inv, "c");
  if (!c) return;
  auto d = arg<std::int32_t>(inv, "d");
  if (!d) return;
  auto p = arg<std::uint32_t>(inv, "p");
  if (!p) return;
  inv.responder.json(nlohmann::json{{"s", *s}, {"b", *b}, {"f", *f}, {"c", *c}, {"d", *d}, {"p", *p}}.dump());
}

}  // namespace kelvora::shell::testing
