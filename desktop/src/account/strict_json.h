// A strict JSON reader for the account server's replies.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvora::detail {

struct StrictJsonRules {
  bool refuse_duplicate_members = true;  // false: a later member of the same name replaces the earlier
  std::size_t max_depth = 128;           // objects and arrays nested deeper are refused
};

// The one JSON value of `text`, with only blanks, tabs, line feeds and carriage returns around
// it; none for anything else (no value, trailing text, a byte-order mark, invalid UTF-8 or
// escapes, or a breach of the rules). Numbers keep their kind: a whole number without a minus
// sign that fits 64 bits is unsigned, a negative one (also "-0") signed, the rest floating.
std::optional<nlohmann::json> parse_strict_json(std::string_view text, StrictJsonRules rules = {});

}  // namespace kelvora::detail
