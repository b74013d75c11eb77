/*
 * Turns JSON text into a value through the nlohmann SAX parser, whose events a builder assembles
 * itself so that it can refuse in mid-text by returning false. Scalars go straight into the
 * innermost open container. A container is placed empty in its parent first and then filled
 * through a pointer kept on a stack until it closes. A refusal or syntax error gives none, and the
 * partly built value goes with the builder.
 */
#include "account/strict_json.h"

#include <string>
#include <vector>

namespace kelvora::detail {
namespace {

using json = nlohmann::json;

// Builds the value from the parser's events, refusing what the rules forbid.
class Builder final : public nlohmann::json_sax<json> {
 public:
  explicit Builder(StrictJsonRules rules) : rules_(rules) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(json::object()); }
  // The name is kept until the member's value arrives and place() uses it.
  bool key(string_t& name) override {
    json& object = *stack_.back();
    if (object.contains(name) && rules_.refuse_duplicate_members) return false;
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // Returning false makes the parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  json take() { return std::move(root_); }

 private:
  // Places a finished value in the open container, or as the root.
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // push_back may move the array's elements, but the pointers on the stack stay good: an array
    // grows only while it is innermost, when none of its elements is open.
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // With duplicates allowed, this finds the earlier member and the next line replaces its value.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    // Tested before the push: with a limit of 2, "[[1]]" passes and "[[[1]]]" fails at the third
    // bracket. A limit of 0 admits scalars only.
    if (stack_.size() >= rules_.max_depth) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  StrictJsonRules rules_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

std::optional<json> parse_strict_json(std::string_view text, StrictJsonRules rules) {
  // The parser would skip a byte-order mark; a reply that starts with one is not plain JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Builder builder(rules);
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.take();
}

}  // namespace kelvora::detail
