#pragma once
// Session descriptions. The parser accepts what browsers write (CRLF or LF line ends, lines
// and attributes this stack does not know) and refuses text that is not SDP with a
// std::invalid_argument that names the offending line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

enum class SdpType { offer, answer };

const char* to_string(SdpType type);

namespace sdp {

struct Attribute {
  std::string name;
  std::string value;  // empty for a flag such as a=rtcp-mux
};

// One m= section: "m=<media> <port> <proto> <formats...>" and the lines under it.
struct Media {
  std::string media;  // video, audio, application
  uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::vector<std::string> other_lines;  // c=, b=, ... kept as written ("c=IN IP4 0.0.0.0")
  std::vector<Attribute> attributes;

  std::optional<std::string> attribute(std::string_view name) const;
  std::vector<std::string> attributes_named(std::string_view name) const;
  bool has(std::string_view name) const { return attribute(name).has_value(); }
  void add(std::string name, std::string value = {}) { attributes.push_back({std::move(name), std::move(value)}); }
};

struct Session {
  std::string origin = "- 0 2 IN IP4 127.0.0.1";
  std::string name = "-";
  std::vector<std::string> other_lines;  // t=, c=, b= at session level
  std::vector<Attribute> attributes;
  std::vector<Media> media;

  std::optional<std::string> attribute(std::string_view name) const;
  // A media attribute, else the session-level one of the same name.
  std::optional<std::string> attribute(const Media& media, std::string_view name) const;
};

// Throws std::invalid_argument("invalid SDP: ...") for text that is not SDP.
Session parse(std::string_view text);
// CRLF line ends.
std::string serialize(const Session& session);

}  // namespace sdp

class SessionDescription {
 public:
  // The type comes from the caller, never from the text.
  static SessionDescription parse(std::string_view text, SdpType type);
  SessionDescription(SdpType type, sdp::Session session);

  SdpType type() const { return type_; }
  const std::string& sdp() const { return text_; }
  const sdp::Session& session() const { return *session_; }

 private:
  SdpType type_;
  std::string text_;
  std::shared_ptr<const sdp::Session> session_;
};

}  // namespace rtc
