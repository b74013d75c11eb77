/*
 * Turns JSON text into a tree of JsonValue in one forward pass; pos_ is the single cursor that the
 * reading methods share and move past what they accept. parse_value picks a reader from the first
 * character and recurses into containers with a growing depth. parse_outline keeps the first level
 * and leaves the rest to skip_value, which walks it with a stack of its own. Both paths rely on
 * open_nesting, close_or_next and parse_member_name for the punctuation. Failures travel back as
 * results whose line and column are worked out from pos_. Text after a value stays unread until
 * finish is called.
 */
#include "json/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <runtime/text.h>

namespace rc_net::detail {
namespace {

// Quotes a text the way error messages show found strings.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // A finite number whose text has neither point nor exponent, such as "5", becomes "5.0", so a
  // message cannot show a float as if it were an integer. Infinities and NaN keep their plain
  // text.
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // No digit has this value, so read_hex4 can tell a bad character by the sign alone.
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; parse_string sees to both before
// calling. The lead byte takes the top bits and each following byte six more: 0x20AC becomes E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a JSON number that a double cannot hold is too large for it rather than too small: its
// first significant digit stands at a positive power of ten, the exponent counted in.
bool beyond_double(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  std::int64_t order = 0;
  if (whole != "0") {
    // The first digit is not 0 here, so the digit count gives the power of ten: "123.4" has order
    // 2, as in 1.234e2.
    order = static_cast<std::int64_t>(whole.size()) - 1;
  } else if (point != std::string_view::npos) {
    // All-zero digits read as zero and never get here.
    order = -static_cast<std::int64_t>(mantissa.find_first_not_of('0', point + 1) - point);
  }
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool minus = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    std::int64_t exponent = 0;
    // The cap keeps a very long exponent from overflowing the 64-bit integer while leaving it far
    // outside the range of a double.
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    order += minus ? -exponent : exponent;
  }
  // The sign is enough, because a number near order 0 fits a double and is not asked about.
  // "0.001e400" gives -3 + 400 = 397, too large; "1e-400" gives -400, too small.
  return order > 0;
}

}  // namespace

std::string describe(const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind) {
    case K::Null: return "null";
    case K::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case K::PosInt: return fmt::format("integer `{}`", v.pos_int);
    case K::NegInt: return fmt::format("integer `{}`", v.neg_int);
    case K::Float: return fmt::format("floating point `{}`", float_text(v.floating));
    case K::String: return "string " + quote_for_message(v.string);
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  // The switch covers every Kind, so only a value outside the enumeration gets here.
  return "value";
}

void JsonParser::skip_blanks() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Lines are counted from the start of the text only when an error is made, so parsing itself
// tracks nothing but pos_. pos_ stands just past the last character read, which makes the column
// 1-based and counted in bytes; it is 0 right after a line feed.
runtime::Error JsonParser::error(std::string_view what) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = pos_ > line_start ? pos_ - line_start : 0;
  return runtime::error(fmt::format("{} at line {} column {}", what, line, column));
}

// Steps over the offending character first so that the column points at it. For "{a}" the name is
// missing at index 1, pos_ becomes 2, and the error says column 2. At the end of the text pos_
// stays put.
runtime::Error JsonParser::error_consuming(std::string_view what) {
  if (pos_ < text_.size()) ++pos_;
  return error(what);
}

runtime::Result<void> JsonParser::finish() {
  skip_blanks();
  if (!at_end()) return error_consuming("trailing characters");
  return {};
}

// Compares one character at a time so that the error stands at the first mismatch: "nux" fails at
// column 3, while "nu" reports the end of the text. What follows the word is not looked at; the
// "x" of "nullx" is left for the next reader to refuse.
runtime::Result<void> JsonParser::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return error("EOF while parsing a value");
    if (text_[pos_] != expected) return error_consuming("expected ident");
    ++pos_;
  }
  return {};
}

runtime::Result<JsonValue> JsonParser::parse_value(int depth) {
  skip_blanks();
  if (at_end()) return error("EOF while parsing a value");
  JsonValue v;
  switch (peek()) {
    case 'n':
      if (auto r = parse_literal("null"); !r) return std::move(r).take_error();
      // A fresh JsonValue already has the kind Null.
      return v;
    case 't':
    case 'f': {
      bool b = peek() == 't';
      if (auto r = parse_literal(b ? "true" : "false"); !r) return std::move(r).take_error();
      v.kind = JsonValue::Kind::Bool;
      v.boolean = b;
      return v;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::move(s).take_error();
      v.kind = JsonValue::Kind::String;
      v.string = std::move(*s);
      return v;
    }
    case '[':
    case '{':
      // The depth grows by one per level, and parse_array and parse_object check it, which bounds
      // the recursion.
      return parse_container(depth, [&] { return parse_value(depth + 1); });
    default:
      if (peek() == '-' || is_digit(peek())) return parse_number();
      return error_consuming("expected value");
  }
}

runtime::Result<JsonValue> JsonParser::parse_outline() {
  skip_blanks();
  // For {"a":[1,2],"c":3} the member "a" comes back as an Array without items and "c" as the
  // integer 3.
  if (!at_end() && (peek() == '[' || peek() == '{')) return parse_container(0, [&] { return skip_value(); });
  return parse_value(0);
}

// Builds the tree node for both parse_value and parse_outline; only `read_inner` decides whether
// nested contents are kept. If an inner value fails, the partly filled node is dropped and the
// error passed on.
runtime::Result<JsonValue> JsonParser::parse_container(
    int depth, const std::function<runtime::Result<JsonValue>()>& read_inner) {
  JsonValue v;
  runtime::Result<void> r;
  if (peek() == '[') {
    v.kind = JsonValue::Kind::Array;
    r = parse_array(depth, [&](std::size_t) -> runtime::Result<void> {
      auto item = read_inner();
      if (!item) return std::move(item).take_error();
      v.items.push_back(std::move(*item));
      return {};
    });
  } else {
    v.kind = JsonValue::Kind::Object;
    r = parse_object(depth, [&](std::string name) -> runtime::Result<void> {
      auto item = read_inner();
      if (!item) return std::move(item).take_error();
      // Names are not compared, so a repeated name simply adds another member.
      v.members.push_back({std::move(name), std::move(*item)});
      return {};
    });
  }
  if (!r) return std::move(r).take_error();
  return v;
}

runtime::Result<JsonValue> JsonParser::skip_value() {
  skip_blanks();
  // A scalar is returned whole. parse_value cannot recurse from here, as the next character opens
  // no container.
  if (at_end() || (peek() != '[' && peek() != '{')) return parse_value(0);
  JsonValue outer;
  outer.kind = peek() == '[' ? JsonValue::Kind::Array : JsonValue::Kind::Object;
  std::vector<Nesting> open;  // arrays and objects not closed yet, the innermost last
  // Each round reads one value or opens one container. For [[1],2], two rounds push the arrays,
  // the third reads 1, closes the inner array and takes the comma, and the fourth reads 2 and
  // closes the outer one.
  for (;;) {
    // Before a value.
    skip_blanks();
    if (at_end()) return error("EOF while parsing a value");
    // Stays true for a scalar and for an empty container; a container with contents is not
    // finished, and its first element or member comes next.
    bool value_ended = true;
    if (peek() == '[' || peek() == '{') {
      open.push_back(peek() == '[' ? Nesting::Array : Nesting::Object);
      ++pos_;
      auto empty = open_nesting(open.back());
      if (!empty) return std::move(empty).take_error();
      if (*empty) open.pop_back();
      else value_ended = false;
    } else if (auto scalar = parse_value(0); !scalar) {
      return std::move(scalar).take_error();
    }
    // Close what the value ends; then another element or member follows.
    while (value_ended && !open.empty()) {
      auto closed = close_or_next(open.back());
      if (!closed) return std::move(closed).take_error();
      if (*closed) open.pop_back();
      else value_ended = false;
    }
    // Scalars at the outset have returned already, so an empty stack means the outermost container
    // has just closed.
    if (open.empty()) return outer;
    // Reached after an opening brace or a comma, so a name and its colon must be read before the
    // next round can read a value.
    if (open.back() == Nesting::Object) {
      if (auto name = parse_member_name(); !name) return std::move(name).take_error();
    }
  }
}

runtime::Result<bool> JsonParser::open_nesting(Nesting n) {
  skip_blanks();
  if (at_end()) return error(n == Nesting::Array ? "EOF while parsing a list" : "EOF while parsing an object");
  // On false nothing but blanks has been consumed, and the cursor stands on the first character of
  // the contents.
  if (peek() != (n == Nesting::Array ? ']' : '}')) return false;
  ++pos_;
  return true;
}

runtime::Result<bool> JsonParser::close_or_next(Nesting n) {
  const bool array = n == Nesting::Array;
  skip_blanks();
  if (at_end()) return error(array ? "EOF while parsing a list" : "EOF while parsing an object");
  char c = peek();
  // Consumed before it is judged, so the plain error below already points at this character.
  ++pos_;
  if (c == (array ? ']' : '}')) return true;
  if (c != ',') return error(array ? "expected `,` or `]`" : "expected `,` or `}`");
  skip_blanks();
  if (at_end()) return error(array ? "EOF while parsing a value" : "EOF while parsing an object");
  // Refused here because the caller takes false as a promise that another element or member
  // follows.
  if (peek() == (array ? ']' : '}')) return error_consuming("trailing comma");
  return false;
}

// Needs the cursor on an existing, non-blank character. open_nesting and close_or_next ensure that
// when they return false, so there is no check for the end here.
runtime::Result<std::string> JsonParser::parse_member_name() {
  if (peek() != '"') return error_consuming("key must be a string");
  auto name = parse_string();
  if (!name) return name;
  skip_blanks();
  if (at_end()) return error("EOF while parsing an object");
  if (peek() != ':') return error_consuming("expected `:`");
  ++pos_;
  return name;
}

runtime::Result<void> JsonParser::parse_array(
    int depth, const std::function<runtime::Result<void>(std::size_t)>& on_element) {
  ++pos_;  // "["
  // The outermost array has depth 0, so the 127th level (depth 126) is accepted and the 128th
  // (depth 127) refused. The bracket is consumed first, which puts the error's column on it.
  if (depth + 1 > kMaxJsonDepth) return error("recursion limit exceeded");
  auto done = open_nesting(Nesting::Array);
  // `done` holds an error, true once the closing bracket is consumed, or false while another
  // element is due; only the last keeps the loop going.
  for (std::size_t index = 0; done.ok() && !*done; ++index) {
    if (auto r = on_element(index); !r) return r;
    done = close_or_next(Nesting::Array);
  }
  if (!done) return std::move(done).take_error();
  return {};
}

runtime::Result<void> JsonParser::parse_object(
    int depth, const std::function<runtime::Result<void>(std::string)>& on_member) {
  ++pos_;  // "{"
  if (depth + 1 > kMaxJsonDepth) return error("recursion limit exceeded");
  auto done = open_nesting(Nesting::Object);
  while (done.ok() && !*done) {
    auto name = parse_member_name();
    if (!name) return std::move(name).take_error();
    if (auto r = on_member(std::move(*name)); !r) return r;
    done = close_or_next(Nesting::Object);
  }
  if (!done) return std::move(done).take_error();
  return {};
}

// Copies plain bytes in runs and decodes the escapes between them. Each run is checked as UTF-8 on
// its own, so a multi-byte character cut short by an escape or the closing quotation mark is
// refused.
runtime::Result<std::string> JsonParser::parse_string() {
  ++pos_;  // opening quotation mark
  std::string out;
  std::size_t run_start = pos_;  // start of the unescaped bytes not yet copied
  auto flush_run = [&]() -> bool {
    std::string_view run = text_.substr(run_start, pos_ - run_start);
    if (!runtime::is_valid_utf8(run)) return false;
    out += run;
    return true;
  };
  auto read_hex4 = [&](std::uint32_t& value) -> runtime::Result<void> {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      int d = hex_digit(text_[pos_]);
      if (d < 0) return error_consuming("invalid escape");
      ++pos_;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return {};
  };
  for (;;) {
    if (at_end()) return error("EOF while parsing a string");
    char c = text_[pos_];
    auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      if (!flush_run()) return error("invalid unicode code point");
      ++pos_;
      return out;
    }
    // With a signed char, the bytes of multi-byte characters would be negative and count as
    // control characters; hence the unsigned copy.
    if (u < 0x20) return error_consuming("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (!flush_run()) return error("invalid unicode code point");
    ++pos_;
    if (at_end()) return error("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (auto r = read_hex4(cp); !r) return std::move(r).take_error();
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ + 1 >= text_.size() && (at_end() || text_[pos_] == '\\'))
              return error("EOF while parsing a string");
            return error("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (auto r = read_hex4(low); !r) return std::move(r).take_error();
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          // Each half carries ten bits. For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
    // The next run starts after the escape; otherwise its raw characters would be copied as well
    // as the decoded one.
    run_start = pos_;
  }
}

// Walks the JSON grammar first, because std::from_chars accepts forms that JSON forbids, such as
// "01" or "1.". The conversion then runs over exactly the characters checked.
runtime::Result<JsonValue> JsonParser::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return error("EOF while parsing a value");
  if (!is_digit(peek())) return error_consuming("invalid number");
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return error_consuming("invalid number");
  } else {
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  bool integral = true;
  if (!at_end() && peek() == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(peek())) return error_consuming("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(peek())) return error_consuming("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  JsonValue v;
  // An integer too large for its 64-bit type falls through and is read as a double:
  // 18446744073709551616 becomes a Float.
  if (integral) {
    if (negative) {
      std::int64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) {
        v.kind = JsonValue::Kind::NegInt;
        v.neg_int = n;
        // As a result NegInt holds only values below zero. "-0.0" is not integral and stays a
        // Float.
        if (n == 0) {  // "-0" is the integer 0
          v.kind = JsonValue::Kind::PosInt;
          v.pos_int = 0;
        }
        return v;
      }
    } else {
      std::uint64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) {
        v.kind = JsonValue::Kind::PosInt;
        v.pos_int = n;
        return v;
      }
    }
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  // This code covers both overflow and underflow, so the digits themselves must tell which one it
  // was.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is refused.
    if (beyond_double(std::string_view(first, static_cast<std::size_t>(last - first))))
      return error("number out of range");
    // The sign survives the underflow: "-1e-400" reads as -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(d)) {
    return error("number out of range");
  }
  v.kind = JsonValue::Kind::Float;
  v.floating = d;
  return v;
}

}  // namespace rc_net::detail
