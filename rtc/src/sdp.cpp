/*
 * Reads SDP text into a Session and writes a Session back as text. parse goes line by line: v=, o=
 * and s= describe the session, each m= opens a media section, and attributes and unknown lines go
 * to the latest section or, before the first, to the session. Violations throw
 * std::invalid_argument, most with the line number. serialize groups the lines by kind, so its
 * output can differ in order from the parsed text; SessionDescription::parse therefore keeps the
 * original text.
 */
#include "rtc/sdp.h"

#include <charconv>
#include <stdexcept>

namespace rtc {

const char* to_string(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

namespace sdp {

namespace {

// The first match wins. An attribute without a value gives an empty string, which differs from
// nullopt for a missing one.
std::optional<std::string> find(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const auto& a : attributes)
    if (a.name == name) return a.value;
  return std::nullopt;
}

[[noreturn]] void fail(size_t line, const std::string& what) {
  throw std::invalid_argument("invalid SDP: line " + std::to_string(line) + ": " + what);
}

// Runs of spaces separate once and give no empty parts: " a  b " yields "a" and "b". The views
// point into the caller's text.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

Attribute parse_attribute(std::string_view value) {
  auto colon = value.find(':');
  // Only the first colon separates, so "fingerprint:sha-256 AB:CD" keeps the later colon in its
  // value. A flag such as "sendrecv" has no colon and gets an empty value.
  if (colon == std::string_view::npos) return {std::string(value), {}};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

}  // namespace

std::optional<std::string> Media::attribute(std::string_view name) const { return find(attributes, name); }

std::vector<std::string> Media::attributes_named(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& a : attributes)
    if (a.name == name) values.push_back(a.value);
  return values;
}

std::optional<std::string> Session::attribute(std::string_view name) const { return find(attributes, name); }

std::optional<std::string> Session::attribute(const Media& m, std::string_view name) const {
  // The media section overrides the session, even when its attribute has an empty value.
  if (auto value = m.attribute(name)) return value;
  return attribute(name);
}

Session parse(std::string_view text) {
  Session session;
  bool seen_version = false, seen_origin = false, seen_name = false;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a newline this passes the end of the text, which ends the loop.
    pos = end + 1;
    // Blank lines count too, so the numbers in errors match the text as given.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // trailing or stray blank lines are harmless
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      fail(line_number, "not of the form <letter>=<value>");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (!seen_version) {
      if (type != 'v' || value != "0") fail(line_number, "a description must begin with v=0");
      seen_version = true;
      continue;
    }
    switch (type) {
      // fail throws, so control does not run on into the next case.
      case 'v': fail(line_number, "a second v= line");
      case 'o':
        if (!session.media.empty()) fail(line_number, "o= inside a media section");
        // Only the number of fields is checked; the value is kept as one string and written back
        // unchanged.
        if (split_spaces(value).size() != 6) fail(line_number, "o= needs six fields");
        session.origin = std::string(value);
        seen_origin = true;
        break;
      case 's':
        if (!session.media.empty()) fail(line_number, "s= inside a media section");
        session.name = std::string(value);
        seen_name = true;
        break;
      case 'm': {
        auto parts = split_spaces(value);
        if (parts.size() < 3) fail(line_number, "m= needs media, port and protocol");
        Media m;
        m.media = std::string(parts[0]);
        // A port such as "9/2" carries a port count after the slash, which is dropped: 9 is
        // stored.
        std::string_view port = parts[1].substr(0, parts[1].find('/'));
        unsigned value_port = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value_port);
        // The pointer check refuses trailing characters as in "9x", and the range check keeps
        // 70000 from wrapping in the 16-bit port.
        if (ec != std::errc() || ptr != port.data() + port.size() || value_port > 65535)
          fail(line_number, "m= port is not a number");
        m.port = static_cast<uint16_t>(value_port);
        m.proto = std::string(parts[2]);
        for (size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
        session.media.push_back(std::move(m));
        break;
      }
      case 'a': {
        if (value.empty()) fail(line_number, "empty attribute");
        Attribute attribute = parse_attribute(value);
        // "a=:x" names no attribute; written out again it would read as an empty one.
        if (attribute.name.empty()) fail(line_number, "attribute without a name");
        // An empty media list means that no m= line has come yet.
        if (session.media.empty()) session.attributes.push_back(std::move(attribute));
        else session.media.back().attributes.push_back(std::move(attribute));
        break;
      }
      default:
        // Lines of other types are kept whole, with their letter, so serialize can write them back
        // unread.
        if (session.media.empty()) session.other_lines.emplace_back(line);
        else session.media.back().other_lines.emplace_back(line);
        break;
    }
  }
  if (!seen_version) throw std::invalid_argument("invalid SDP: empty description");
  if (!seen_origin) throw std::invalid_argument("invalid SDP: no o= line");
  if (!seen_name) throw std::invalid_argument("invalid SDP: no s= line");
  return session;
}

std::string serialize(const Session& session) {
  std::string out = "v=0\r\no=" + session.origin + "\r\ns=" + session.name + "\r\n";
  // A description needs a t= line, so "t=0 0", an unbounded session, is added when none was kept.
  bool has_timing = false;
  for (const auto& line : session.other_lines) has_timing |= line.rfind("t=", 0) == 0;
  if (!has_timing) out += "t=0 0\r\n";
  for (const auto& line : session.other_lines) out += line + "\r\n";
  auto write_attributes = [&out](const std::vector<Attribute>& attributes) {
    // An empty value is written without a colon, so "a=x:" comes back as "a=x".
    for (const auto& a : attributes) out += "a=" + a.name + (a.value.empty() ? "" : ":" + a.value) + "\r\n";
  };
  write_attributes(session.attributes);
  for (const auto& m : session.media) {
    out += "m=" + m.media + " " + std::to_string(m.port) + " " + m.proto;
    for (const auto& format : m.formats) out += " " + format;
    out += "\r\n";
    for (const auto& line : m.other_lines) out += line + "\r\n";
    write_attributes(m.attributes);
  }
  return out;
}

}  // namespace sdp

SessionDescription SessionDescription::parse(std::string_view text, SdpType type) {
  SessionDescription description(type, sdp::parse(text));
  // Replaces the text that the constructor serialized, so the description keeps the exact input.
  description.text_ = std::string(text);
  return description;
}

// The session is shared and const, so copies of a description can use one parsed object. The text
// is built from session_, because the parameter has been moved from by then.
SessionDescription::SessionDescription(SdpType type, sdp::Session session)
    : type_(type), session_(std::make_shared<const sdp::Session>(std::move(session))) {
  text_ = sdp::serialize(*session_);
}

}  // namespace rtc
