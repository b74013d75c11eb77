// Reading one message from the text of a WebSocket text message.
//
// The "type" member is judged while the text is read, wherever it stands; the other members
// are kept in order of appearance and the chosen kind takes its fields from them once the
// object has ended. Errors about the text itself and about "type" carry the position; errors
// about the fields do not.
#include <array>
#include <span>

#include <fmt/format.h>

#include "rc-net/signal/msg.h"
#include "json/json_reader.h"
#include "signal/msg_tags.h"

namespace rc_net {
namespace {

using detail::JsonParser;
using detail::JsonValue;
using Kind = JsonValue::Kind;
using Members = std::vector<std::pair<std::string, JsonValue>>;

// Selects the branch in `read_field`. OptionalString is also the one kind that may be missing from
// the object form.
enum class FieldKind { String, Boolean, OptionalString, IceServers };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};

// The slot for one field. Only the member that fits the field's kind is filled; `seen` tells a
// field that was given as null or empty from one that never appeared.
struct FieldValue {
  bool seen = false;
  std::string text;
  bool boolean = false;
  std::optional<std::string> optional_text;
  std::vector<IceServer> ice_servers;
};

runtime::Error invalid_type(const JsonValue& v, std::string_view expected) {
  return runtime::error(fmt::format("invalid type: {}, expected {}", detail::describe(v), expected));
}

runtime::Error invalid_length(std::size_t found, std::string_view expected) {
  return runtime::error(fmt::format("invalid length {}, expected {}", found, expected));
}

std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

// Declared ahead because `read_ice_server_list` calls it before its definition.
runtime::Result<IceServer> read_ice_server(const JsonValue& v);

runtime::Result<std::string> read_string(const JsonValue& v) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  return v.string;
}

// Null gives an empty optional, the same result as a field left out of an object.
runtime::Result<std::optional<std::string>> read_optional_string(const JsonValue& v) {
  if (v.kind == Kind::Null) return std::optional<std::string>();
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  return std::optional<std::string>(v.string);
}

// One element that is not a string fails the whole list; no partial list is returned.
runtime::Result<std::vector<std::string>> read_string_list(const JsonValue& v) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = read_string(item);
    if (!s) return std::move(s).take_error();
    out.push_back(std::move(*s));
  }
  return out;
}

runtime::Result<std::vector<IceServer>> read_ice_server_list(const JsonValue& v) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
  std::vector<IceServer> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = read_ice_server(item);
    if (!s) return std::move(s).take_error();
    out.push_back(std::move(*s));
  }
  return out;
}

// Converts one value into its slot. `seen` is set only after the conversion succeeded, and a
// failure ends the whole read, so a half-filled slot is not used.
runtime::Result<void> read_field(const JsonValue& v, FieldKind kind, FieldValue& out) {
  switch (kind) {
    case FieldKind::String: {
      auto s = read_string(v);
      if (!s) return std::move(s).take_error();
      out.text = std::move(*s);
      break;
    }
    case FieldKind::Boolean:
      if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
      out.boolean = v.boolean;
      break;
    case FieldKind::OptionalString: {
      auto s = read_optional_string(v);
      if (!s) return std::move(s).take_error();
      out.optional_text = std::move(*s);
      break;
    }
    case FieldKind::IceServers: {
      auto list = read_ice_server_list(v);
      if (!list) return std::move(list).take_error();
      out.ice_servers = std::move(*list);
      break;
    }
  }
  out.seen = true;
  return {};
}

// Fields of an object, taken by exact name in order of appearance; unknown names are ignored.
runtime::Result<std::vector<FieldValue>> fields_from_members(const Members& members,
                                                             std::span<const FieldSpec> specs) {
  // Slots stand in the order of `specs`, not of the text, so `build` can take them by fixed index
  // whatever order the members came in.
  std::vector<FieldValue> values(specs.size());
  for (const auto& [name, value] : members) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].name != name) continue;
      // Tested before the value is read, so a repeat is refused whatever it holds. A null counts
      // as well: `ticket` given twice as null is a duplicate.
      if (values[i].seen) return runtime::error(fmt::format("duplicate field `{}`", name));
      if (auto r = read_field(value, specs[i].kind, values[i]); !r) return std::move(r).take_error();
      break;
    }
  }
  // Absence can be judged only after all members were looked at. A connect without `ticket` passes
  // with an empty optional, while one without `totp` gives "missing field `totp`".
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!values[i].seen && specs[i].kind != FieldKind::OptionalString)
      return runtime::error(fmt::format("missing field `{}`", specs[i].name));
  }
  return values;
}

// Fields of the array form: every field by position, the optional ones included.
runtime::Result<std::vector<FieldValue>> fields_from_items(std::span<const JsonValue> items,
                                                           std::span<const FieldSpec> specs,
                                                           std::string_view what) {
  std::vector<FieldValue> values(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // The tag is not among `items`, so it is not counted. For ["connect","s","d"] there are two
    // items, and at i = 2 the error reads "invalid length 2, expected struct variant Msg::Connect
    // with 5 elements". An optional field must be present here too, as null if it has no value.
    if (i >= items.size())
      return invalid_length(i, fmt::format("{} with {} element{}", what, specs.size(),
                                           specs.size() == 1 ? "" : "s"));
    if (auto r = read_field(items[i], specs[i].kind, values[i]); !r) return std::move(r).take_error();
  }
  // Unlike unknown names in an object, surplus elements are an error: ["offer","a","b"] has two
  // items for one field and gives "invalid length 2, expected 1 element in sequence".
  if (items.size() > specs.size()) return invalid_length(items.size(), elements_in_sequence(specs.size()));
  return values;
}

// Accepts a server as an object with named members or as an array of exactly three elements. It
// does its own matching instead of using `fields_from_members`, because `urls` is a list of
// strings, for which FieldKind has no entry. Only the names in `specs` are used here, not the
// kinds.
runtime::Result<IceServer> read_ice_server(const JsonValue& v) {
  static constexpr std::array<FieldSpec, 3> specs = {{
      {"urls", FieldKind::String},  // read as a list below
      {"username", FieldKind::OptionalString},
      {"credential", FieldKind::OptionalString},
  }};
  // Serves as the mark that `urls` was present. An empty list sets it too, so only a missing
  // member is refused.
  const JsonValue* urls = nullptr;
  IceServer server;
  if (v.kind == Kind::Object) {
    bool seen[3] = {false, false, false};
    for (const auto& [name, value] : v.members) {
      for (std::size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].name != name) continue;
        if (seen[i]) return runtime::error(fmt::format("duplicate field `{}`", name));
        // Set before the value is read, so a null `username` still makes a second one a duplicate.
        seen[i] = true;
        if (i == 0) {
          auto list = read_string_list(value);
          if (!list) return std::move(list).take_error();
          server.urls = std::move(*list);
          urls = &value;
        } else {
          auto s = read_optional_string(value);
          if (!s) return std::move(s).take_error();
          (i == 1 ? server.username : server.credential) = std::move(*s);
        }
        break;
      }
    }
    if (!urls) return runtime::error("missing field `urls`");
    return server;
  }
  if (v.kind == Kind::Array) {
    const auto& items = v.items;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // Here the array needs all three places: [["u"]] stops at i = 1 with "invalid length 1,
      // expected struct IceServer with 3 elements", while [["u"],null,null] is accepted.
      if (i >= items.size()) return invalid_length(i, "struct IceServer with 3 elements");
      if (i == 0) {
        auto list = read_string_list(items[0]);
        if (!list) return std::move(list).take_error();
        server.urls = std::move(*list);
      } else {
        auto s = read_optional_string(items[i]);
        if (!s) return std::move(s).take_error();
        (i == 1 ? server.username : server.credential) = std::move(*s);
      }
    }
    if (items.size() > specs.size()) return invalid_length(items.size(), elements_in_sequence(3));
    return server;
  }
  return invalid_type(v, "struct IceServer");
}

// The fields of each kind, in the order of the tag table.
struct KindSpec {
  std::string_view variant;  // name used in length errors
  std::vector<FieldSpec> fields;
};

// The row index is the tag index from `read_tag`, so the rows must keep the order of kMsgTags and
// of the Msg alternatives. Within a row, the field order fixes both the positions in the array
// form and the indexes `build` uses. The array size follows Msg, but a swapped row would still
// compile and read the wrong fields.
const std::array<KindSpec, std::variant_size_v<Msg>>& kind_specs() {
  using F = FieldKind;
  static const std::array<KindSpec, std::variant_size_v<Msg>> specs = {{
      {"Hello", {{"role", F::String}, {"code", F::String}}},
      {"Config", {{"ice_servers", F::IceServers}}},
      {"PeerJoined", {}},
      {"Offer", {{"sdp", F::String}}},
      {"Answer", {{"sdp", F::String}}},
      {"Error", {{"reason", F::String}}},
      {"Register", {{"session", F::String}, {"device", F::String}}},
      {"Registered", {{"device_id", F::String}}},
      {"Connect",
       {{"session", F::String}, {"device", F::String}, {"target", F::String}, {"totp", F::String},
        {"ticket", F::OptionalString}}},
      {"IncomingConnect", {{"request_id", F::String}, {"from", F::String}}},
      {"Consent", {{"request_id", F::String}, {"allow", F::Boolean}}},
      {"ConnectResult", {{"ok", F::Boolean}, {"reason", F::String}, {"ticket", F::OptionalString}}},
  }};
  return specs;
}

// Moves the slots into the message of the given kind, leaving `f` spent. The indexes rely on the
// row in `kind_specs`: for Connect, f[3] is `totp` and f[4] the optional `ticket`. The slots were
// already checked, so nothing can fail here. The default stands for tag 11, ConnectResult; a new
// kind needs its own case, or it would be built as that one.
Msg build(std::size_t tag, std::vector<FieldValue>& f) {
  switch (tag) {
    case 0: return msg::Hello{std::move(f[0].text), std::move(f[1].text)};
    case 1: return msg::Config{std::move(f[0].ice_servers)};
    case 2: return msg::PeerJoined{};
    case 3: return msg::Offer{std::move(f[0].text)};
    case 4: return msg::Answer{std::move(f[0].text)};
    case 5: return msg::Error{std::move(f[0].text)};
    case 6: return msg::Register{std::move(f[0].text), std::move(f[1].text)};
    case 7: return msg::Registered{std::move(f[0].text)};
    case 8:
      return msg::Connect{std::move(f[0].text), std::move(f[1].text), std::move(f[2].text),
                          std::move(f[3].text), std::move(f[4].optional_text)};
    case 9: return msg::IncomingConnect{std::move(f[0].text), std::move(f[1].text)};
    case 10: return msg::Consent{std::move(f[0].text), f[1].boolean};
    default: return msg::ConnectResult{f[0].boolean, std::move(f[1].text), std::move(f[2].optional_text)};
  }
}

std::string unknown_variant(std::string_view found) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < detail::kMsgTags.size(); ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", detail::kMsgTags[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

// Reads the "type" value just parsed; errors carry the parser's position.
runtime::Result<std::size_t> read_tag(JsonParser& p, const JsonValue& v) {
  if (v.kind != Kind::String) return p.error(fmt::format("invalid type: {}, expected variant identifier", detail::describe(v)));
  // The match is exact, case included. The index found is the message kind from here on.
  for (std::size_t i = 0; i < detail::kMsgTags.size(); ++i) {
    if (detail::kMsgTags[i] == v.string) return i;
  }
  return p.error(unknown_variant(v.string));
}

}  // namespace

// Turns one text into a message in stages: parse the text and settle the tag, match the fields to
// the kind, build, then check the end of the text. The first failing stage decides the error, so
// bad syntax inside the object is reported ahead of a missing field.
runtime::Result<Msg> deserialize_msg(std::string_view text) {
  JsonParser p(text);
  p.skip_blanks();
  if (p.at_end()) return p.error("EOF while parsing a value");

  std::optional<std::size_t> tag;
  // Judges the tag as soon as its value is parsed, while the parser still stands there, so that
  // the position in an error points at it. An unknown tag thus ends the read before the later
  // members are parsed.
  auto take_tag = [&]() -> runtime::Result<void> {
    auto v = p.parse_value(1);
    if (!v) return std::move(v).take_error();
    auto t = read_tag(p, *v);
    if (!t) return std::move(t).take_error();
    tag = *t;
    return {};
  };

  // A placeholder that is not returned: the object and array branches both assign it, and the
  // remaining branch returns.
  runtime::Result<std::vector<FieldValue>> fields = runtime::error("");
  if (p.peek() == '{') {
    Members members;
    auto r = p.parse_object(0, [&](std::string name) -> runtime::Result<void> {
      if (name == "type") {
        // A tag already set means that `type` came before, so no separate flag is needed.
        if (tag) return p.error("duplicate field `type`");
        return take_tag();
      }
      auto v = p.parse_value(1);
      if (!v) return std::move(v).take_error();
      // The kind may not be known yet, as `type` can come last, so even names that no kind uses
      // are kept and dropped later.
      members.emplace_back(std::move(name), std::move(*v));
      return {};
    });
    if (!r) return std::move(r).take_error();
    if (!tag) return p.error("missing field `type`");
    fields = fields_from_members(members, kind_specs()[*tag].fields);
  } else if (p.peek() == '[') {
    std::vector<JsonValue> items;
    auto r = p.parse_array(0, [&](std::size_t index) -> runtime::Result<void> {
      // The first element is the tag and is not stored, so items[0] is the element after it and
      // lines up with the kind's first field.
      if (index == 0) return take_tag();
      auto v = p.parse_value(1);
      if (!v) return std::move(v).take_error();
      items.push_back(std::move(*v));
      return {};
    });
    if (!r) return std::move(r).take_error();
    // Reached with no tag when the array had no elements, as the callback sets it on the first
    // one.
    if (!tag) return p.error("missing field `type`");
    const auto& spec = kind_specs()[*tag];
    fields = fields_from_items(items, spec.fields, fmt::format("struct variant Msg::{}", spec.variant));
  } else {
    // The value is still parsed in full, so that broken text gives its syntax error and only a
    // well-formed value, such as a number, gets the type error.
    auto v = p.parse_value(0);
    if (!v) return std::move(v).take_error();
    return p.error(fmt::format("invalid type: {}, expected internally tagged enum Msg", detail::describe(*v)));
  }
  if (!fields) return std::move(fields).take_error();
  Msg m = build(*tag, *fields);
  // Runs last, so its error appears only when the object and its fields were good; the message
  // already built is then discarded.
  if (auto r = p.finish(); !r) return std::move(r).take_error();
  return m;
}

}  // namespace rc_net
