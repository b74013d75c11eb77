/*
 * Writes input messages as compact JSON and reads them back. Writing visits the variant, and the
 * overload for the message's kind appends its text straight to the caller's string. Reading parses
 * the text, takes the kind from the tag `t`, and builds the message through one field lookup that
 * serves both the object form and the positional array form. A failed check throws a Reject, which
 * the reading entry point catches and returns as an error.
 */
#include "rc-net/input_msg.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace rc_net {
namespace {

using nlohmann::json;

// The replace handler turns invalid UTF-8 into the replacement character; with the library's
// default handler the dump would throw instead.
void put_string(std::string& out, const std::string& s) {
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Formats at the argument's own width: the float 0.1 gives 0.1, while widening it to double first
// would give 0.10000000149011612.
template <class F>
void put_float(std::string& out, F v) {
  // JSON has no NaN or infinity. The null written here is refused on reading, since a required
  // number must be a number.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest text that reads back to the same value of this width, always with a fraction
  // or an exponent so that it reads as a float.
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out += text;
}

template <class I>
void put_int(std::string& out, I v) {
  out += fmt::format("{}", v);
}

// Names, commas and member order are spelled out by hand, so a changed field must also be changed
// in the field table and in `build`.
struct Writer {
  std::string& out;
  void operator()(const input::Mouse& m) {
    out += R"({"t":"m","x":)";
    put_float(out, m.x);
    out += R"(,"y":)";
    put_float(out, m.y);
    out += R"(,"kind":)";
    put_string(out, m.kind);
    out += R"(,"button":)";
    put_string(out, m.button);
    out += '}';
  }
  void operator()(const input::Key& k) {
    out += R"({"t":"k","code":)";
    put_int(out, k.code);
    out += k.down ? R"(,"down":true})" : R"(,"down":false})";
  }
  void operator()(const input::Scroll& s) {
    out += R"({"t":"s","dx":)";
    put_int(out, s.dx);
    out += R"(,"dy":)";
    put_int(out, s.dy);
    out += '}';
  }
  void operator()(const input::Text& t) {
    out += R"({"t":"u","s":)";
    put_string(out, t.s);
    out += '}';
  }
  void operator()(const input::SetRes& r) {
    out += R"({"t":"r","p":)";
    put_int(out, r.p);
    out += '}';
  }
  void operator()(const input::Stats& n) {
    out += R"({"t":"n","fps":)";
    put_float(out, n.fps);
    out += R"(,"lost":)";
    put_int(out, n.lost);
    out += R"(,"jb":)";
    put_int(out, n.jb);
    // Empty optionals are left out, not written as null; the reader takes both as empty.
    if (n.rl) {
      out += R"(,"rl":)";
      put_int(out, static_cast<unsigned>(*n.rl));
    }
    if (n.rtt) {
      out += R"(,"rtt":)";
      put_int(out, *n.rtt);
    }
    out += '}';
  }
  void operator()(const input::Kf&) { out += R"({"t":"q"})"; }
};

// --- reading ---

struct Reject {
  std::string why;
};

// The fields of one message, looked up by name (object form) or position (array form).
class Fields {
 public:
  virtual ~Fields() = default;
  // The field's value, nullptr when absent.
  virtual const json* get(std::size_t index, const char* name) const = 0;
};

// Keeps a reference, so the parsed document must outlive it. Members that `build` does not ask for
// go unnoticed.
class ObjectFields final : public Fields {
 public:
  explicit ObjectFields(const json& obj) : obj_(obj) {}
  const json* get(std::size_t, const char* name) const override {
    auto it = obj_.find(name);
    return it == obj_.end() ? nullptr : &*it;
  }

 private:
  const json& obj_;
};

class ArrayFields final : public Fields {
 public:
  explicit ArrayFields(const json& arr) : arr_(arr) {}
  // Element 0 is the tag, so field 0 sits at element 1. With ["k",30,true], index 1 gives true and
  // index 2 gives nullptr.
  const json* get(std::size_t index, const char*) const override {
    return index + 1 < arr_.size() ? &arr_[index + 1] : nullptr;
  }

 private:
  const json& arr_;
};

// A field present as null is not missing: it is returned, and the typed reader then refuses it.
const json& need(const Fields& f, std::size_t index, const char* name) {
  const json* v = f.get(index, name);
  if (v == nullptr) throw Reject{fmt::format("missing field `{}`", name)};
  return *v;
}

double read_f64(const json& v, const char* name) {
  if (!v.is_number()) throw Reject{fmt::format("`{}` is not a number", name)};
  return v.get<double>();
}

// A number held as a float: one beyond its range would become infinite, which the message
// cannot carry (it is written as null), so it is refused here.
float read_f32(const json& v, const char* name) {
  const double d = read_f64(v, name);
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
    throw Reject{fmt::format("`{}` is out of range", name)};
  return static_cast<float>(d);
}

template <class I>
I read_int(const json& v, const char* name) {
  // The library also counts unsigned values as integers, so this test comes first; read as signed,
  // a value above the int64 range would turn negative. For a 16-bit field, 70000 fails here
  // against 65535 and -1 fails in the signed branch. 30.0 is stored as a float and is refused as
  // not an integer.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      throw Reject{fmt::format("`{}` is out of range", name)};
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
      throw Reject{fmt::format("`{}` is out of range", name)};
    return static_cast<I>(s);
  }
  throw Reject{fmt::format("`{}` is not an integer", name)};
}

template <class I>
std::optional<I> read_optional_int(const json* v, const char* name) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return read_int<I>(*v, name);
}

std::string read_string(const json& v, const char* name) {
  if (!v.is_string()) throw Reject{fmt::format("`{}` is not a string", name)};
  return v.get<std::string>();
}

bool read_bool(const json& v, const char* name) {
  if (!v.is_boolean()) throw Reject{fmt::format("`{}` is not a boolean", name)};
  return v.get<bool>();
}

// Field names of each tag, in declaration order.
const std::map<std::string, std::vector<std::string>>& fields_of_tag() {
  // Serves three checks: which tags exist, which repeated names matter in an object, and how many
  // elements an array needs. The order must match the indexes used in `build`.
  static const std::map<std::string, std::vector<std::string>> table{
      {"m", {"x", "y", "kind", "button"}}, {"k", {"code", "down"}}, {"s", {"dx", "dy"}}, {"u", {"s"}},
      {"r", {"p"}}, {"n", {"fps", "lost", "jb", "rl", "rtt"}}, {"q", {}}};
  return table;
}

// The tag must have passed `read_tag`, because whatever matches no test falls through to the last
// return. Braced initialisers run left to right, so the first bad field in declaration order gives
// the error.
InputMsg build(const std::string& tag, const Fields& f) {
  if (tag == "m")
    return input::Mouse{read_f64(need(f, 0, "x"), "x"), read_f64(need(f, 1, "y"), "y"),
                        read_string(need(f, 2, "kind"), "kind"), read_string(need(f, 3, "button"), "button")};
  if (tag == "k") return input::Key{read_int<std::uint16_t>(need(f, 0, "code"), "code"), read_bool(need(f, 1, "down"), "down")};
  if (tag == "s")
    return input::Scroll{read_int<std::int32_t>(need(f, 0, "dx"), "dx"), read_int<std::int32_t>(need(f, 1, "dy"), "dy")};
  if (tag == "u") return input::Text{read_string(need(f, 0, "s"), "s")};
  if (tag == "r") return input::SetRes{read_int<std::uint32_t>(need(f, 0, "p"), "p")};
  if (tag == "n")
    return input::Stats{read_f32(need(f, 0, "fps"), "fps"),
                        read_int<std::uint32_t>(need(f, 1, "lost"), "lost"),
                        read_int<std::uint32_t>(need(f, 2, "jb"), "jb"),
                        read_optional_int<std::uint8_t>(f.get(3, "rl"), "rl"),
                        read_optional_int<std::uint32_t>(f.get(4, "rtt"), "rtt")};
  return input::Kf{};
}

// Refusing unknown tags here is what keeps the later `at(tag)` lookups from throwing.
std::string read_tag(const json& t) {
  if (!t.is_string()) throw Reject{"`t` is not a string"};
  std::string tag = t.get<std::string>();
  if (!fields_of_tag().count(tag)) throw Reject{fmt::format("unknown variant `{}`", tag)};
  return tag;
}

}  // namespace

// Appends without clearing, so text already in `out` stays in front.
void serialize_input_msg(const InputMsg& msg, std::string& out) { std::visit(Writer{out}, msg); }

std::string input_msg_json(const InputMsg& msg) {
  std::string out;
  serialize_input_msg(msg, out);
  return out;
}

runtime::Result<InputMsg> deserialize_input_msg(std::string_view text) {
  // Keys given more than once at the top level; the JSON library would keep only the last.
  std::set<std::string> seen, repeated;
  // Depth 1 is a key of the outermost object; keys of nested objects come deeper and are not
  // counted. Returning true keeps every value in the document.
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (depth == 1 && ev == json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) repeated.insert(key);
    }
    return true;
  };
  // The last argument turns parse exceptions off: malformed text, or anything after the first
  // value, gives a discarded document.
  const json doc = json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded()) return runtime::error("not one JSON value");
  try {
    if (doc.is_object()) {
      if (repeated.count("t")) throw Reject{"duplicate field `t`"};
      auto t = doc.find("t");
      if (t == doc.end()) throw Reject{"missing field `t`"};
      const std::string tag = read_tag(*t);
      // Only the tag's own fields count, so this has to wait until the tag is known. A repeated
      // `code` in a "k" message is refused, a repeated unknown member is ignored.
      for (const auto& name : fields_of_tag().at(tag))
        if (repeated.count(name)) throw Reject{fmt::format("duplicate field `{}`", name)};
      return build(tag, ObjectFields(doc));
    }
    if (doc.is_array()) {
      if (doc.empty()) throw Reject{"missing field `t`"};
      const std::string tag = read_tag(doc[0]);
      const std::size_t fields = doc.size() - 1;
      const std::size_t declared = fields_of_tag().at(tag).size();
      // The trailing `rl` and `rtt` may be left off, so "n" takes 3, 4 or 5 fields. To give `rtt`
      // without `rl`, the array holds null in the place of `rl`.
      const bool stats_short = tag == "n" && (fields == 3 || fields == 4);
      if (fields != declared && !stats_short) throw Reject{fmt::format("{} fields for `{}`", fields, tag)};
      return build(tag, ArrayFields(doc));
    }
    throw Reject{"not an object or array"};
  } catch (const Reject& r) {
    return runtime::error(r.why);
  }
}

}  // namespace rc_net
