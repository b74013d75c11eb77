#include "csp.h"

#include <algorithm>
#include <cctype>

namespace kelvora::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Position just after the start tag `<name ...>`, or npos. "<head" does not match "<header".
std::size_t after_start_tag(const std::string& lowered, std::string_view name) {
  std::string open = "<" + std::string(name);
  for (auto at = lowered.find(open); at != std::string::npos; at = lowered.find(open, at + 1)) {
    auto next = at + open.size();
    if (next < lowered.size() && (lowered[next] == '>' || std::isspace(static_cast<unsigned char>(lowered[next])))) {
      auto close = lowered.find('>', next);
      return close == std::string::npos ? std::string::npos : close + 1;
    }
  }
  return std::string::npos;
}

std::string attribute_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string content_security_policy(const AssetTable& assets) {
  // Scripts come only from the embedded files, whose two script files are named by their hash;
  // no inline script (no page hash is admitted) and no eval. The page's own rendezvous socket
  // needs ws:/wss:, its video element blob: and mediastream:.
  std::string scripts = "'self'";
  for (const auto& hash : assets.script_hashes) scripts += " " + hash;
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self' ws: wss:; "
         "media-src blob: mediastream:; object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string with_csp_meta(std::string_view html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                     attribute_escaped(policy) + "\">";
  std::string lowered = lower(html);
  auto at = after_start_tag(lowered, "head");
  if (at == std::string::npos) at = after_start_tag(lowered, "html");
  if (at == std::string::npos) at = after_start_tag(lowered, "!doctype");
  if (at == std::string::npos) at = 0;
  std::string out(html.substr(0, at));
  out += meta;
  out += html.substr(at);
  return out;
}

}  // namespace kelvora::shell
