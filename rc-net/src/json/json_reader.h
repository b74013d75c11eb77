// A strict reader of JSON text with positioned error texts, used for the signalling messages and
// the control messages of the data channel.
//
// Values are read into a small tree that keeps object members in their order of appearance,
// duplicates included, so that the message reader can judge duplicates and unknown members
// itself. A whole tree nests at most 127 levels; an outline (the first level only) has no limit.
// Errors found while reading the text end with "at line {} column {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <runtime/result.h>

namespace rc_net::detail {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, PosInt, NegInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t pos_int = 0;
  std::int64_t neg_int = 0;
  double floating = 0;
  std::string string;
  std::vector<JsonValue> items;                              // Array
  std::vector<JsonMember> members;                           // Object, in order of appearance
};

// A member of an object. Its own type rather than a std::pair: a pair may not name a type that is
// still incomplete, as JsonValue is inside its own definition.
struct JsonMember {
  std::string name;
  JsonValue value;
};

// How an error text names a value found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe(const JsonValue& v);

inline constexpr int kMaxJsonDepth = 127;

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // Skips blanks, tabs, line feeds and carriage returns.
  void skip_blanks();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Reads one value; `depth` is the number of arrays and objects already open around it.
  runtime::Result<JsonValue> parse_value(int depth);
  // Reads one value and keeps its first level: an array's elements and an object's members come
  // back whole when they are not arrays or objects themselves, and as the kind alone when they are
  // (their contents are checked and dropped). Needs no recursion, so nesting has no limit.
  runtime::Result<JsonValue> parse_outline();

  // Reads an object whose "{" is next. For each member, `on_member(name)` is called with the
  // parser standing before the value; it must read the value (with `parse_value(depth + 1)`).
  runtime::Result<void> parse_object(int depth,
                                     const std::function<runtime::Result<void>(std::string)>& on_member);
  // Reads an array whose "[" is next; `on_element(index)` must read each element.
  runtime::Result<void> parse_array(int depth,
                                    const std::function<runtime::Result<void>(std::size_t)>& on_element);

  // The error "trailing characters" unless only blanks are left.
  runtime::Result<void> finish();

  // `what` followed by the position of the last character read.
  runtime::Error error(std::string_view what) const;

 private:
  enum class Nesting { Array, Object };

  // An array or object whose "[" or "{" is next, with each element or member read by `read_inner`.
  runtime::Result<JsonValue> parse_container(int depth, const std::function<runtime::Result<JsonValue>()>& read_inner);
  // Checks one value of any depth and keeps only its kind, or the whole value when it is neither an
  // array nor an object.
  runtime::Result<JsonValue> skip_value();
  // After the opening "[" or "{": true when the closing one follows at once.
  runtime::Result<bool> open_nesting(Nesting n);
  // After an element or member: true when the closing "]" or "}" follows, false after a comma.
  runtime::Result<bool> close_or_next(Nesting n);
  // An object member's name and its colon; the value is next.
  runtime::Result<std::string> parse_member_name();
  runtime::Result<std::string> parse_string();
  runtime::Result<JsonValue> parse_number();
  runtime::Result<void> parse_literal(std::string_view word);
  runtime::Error error_consuming(std::string_view what);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace rc_net::detail
