/*
 * Builds the shell's start-up context: configuration, version, page grants, icon and page scripts,
 * with the update host and key fixed by build macros. create_app_context fills these in order and
 * stores the updater settings as JSON under the "updater" plugin, where AppContext::updater reads
 * them back with checks. SemVer parses and orders versions; creation throws if the program's own
 * version does not parse or a page script is missing.
 */
#include "desktop/shell/app_context.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

#ifndef KELVORA_UPDATE_HOST
#error "KELVORA_UPDATE_HOST must be defined by the build"
#endif
#ifndef KELVORA_UPDATE_PUBKEY
#error "KELVORA_UPDATE_PUBKEY must be defined by the build"
#endif

namespace kelvora::shell::detail {
AssetTable shell_page_scripts();  // generated from page/
}

namespace kelvora::shell {
namespace {

// Accepts plain decimal digits only: "0" passes, while "", "01", "+1", "7a" and values beyond 64
// bits give nullopt. Checking that the end was reached is what rejects trailing text.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every dot-separated part needs at least one character, so "a..b" and "a." fail: after a final
// dot the next part is empty.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Keeps empty parts, so "1..2" gives three parts and an empty text gives one. The parts are views
// into the caller's text, which must outlive them unchanged.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Dot-separated pre-release identifiers compared as semantic versioning orders them.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  auto left = split(a, '.'), right = split(b, '.');
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    // Identifiers that both read as numbers compare by value, so "rc.2" ranks below "rc.10", which
    // a text comparison would reverse.
    auto x = number(left[i]), y = number(right[i]);
    if (x && y) {
      if (*x != *y) return *x < *y ? -1 : 1;
    } else if (x || y) {
      return x ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (left[i] != right[i]) {
      return left[i] < right[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the shorter list ranks lower: "alpha" comes before
  // "alpha.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

// Returns an owned copy of the unpacked script, so the result does not depend on the table's
// lifetime. A missing key throws instead of giving an empty script.
std::string page_script(const AssetTable& scripts, std::string_view key) {
  const EmbeddedAsset* asset = scripts.find(key);
  if (!asset) throw std::logic_error("the page-API script " + std::string(key) + " is missing from the build");
  auto bytes = decompress(*asset);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain '-'. "1.2.3-rc.1+b-7" splits into build
  // "b-7", pre-release "rc.1" and core "1.2.3"; looking for '-' first would go wrong on
  // "1.2.3+b-7".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    // All-digit pre-release identifiers may not start with a zero: "1.0.0-01" is rejected,
    // "1.0.0-0a" is kept. Build identifiers are not held to this, so "+001" passes.
    for (auto part : split(v.pre_release, '.'))
      if (part.size() > 1 && part[0] == '0' && part.find_first_not_of("0123456789") == std::string_view::npos)
        return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

// Build metadata is left out, so a result of 0 does not mean that both versions have the same
// text().
int SemVer::compare(const SemVer& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  return compare_pre_release(pre_release, o.pre_release);
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

nlohmann::json UpdaterConfig::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["endpoints"] = endpoints;
  out["pubkey"] = pubkey;
  return out;
}

// Gives nullopt unless the whole entry has the expected shape; a single endpoint that is not a
// string rejects the entire list. An empty endpoints array is accepted.
std::optional<UpdaterConfig> AppContext::updater() const {
  auto found = config.plugins.find("updater");
  if (found == config.plugins.end() || !found->second.is_object()) return std::nullopt;
  const auto& json = found->second;
  auto endpoints = json.find("endpoints");
  auto pubkey = json.find("pubkey");
  if (endpoints == json.end() || !endpoints->is_array() || pubkey == json.end() || !pubkey->is_string())
    return std::nullopt;
  UpdaterConfig out;
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return std::nullopt;
    out.endpoints.push_back(e.get<std::string>());
  }
  out.pubkey = pubkey->get<std::string>();
  return out;
}

std::string default_update_host() { return KELVORA_UPDATE_HOST; }
std::string default_update_pubkey() { return KELVORA_UPDATE_PUBKEY; }
std::string update_endpoint(const std::string& host) { return "https://" + host + "/kelvora/latest.json"; }

WindowIcon brand_icon() {
  // A rounded square shading from blue to teal with a white screen on a stand.
  WindowIcon icon;
  const int n = kDefaultIconSide;
  icon.rgba.assign(static_cast<std::size_t>(n * n * 4), 0);
  // Clamps the point into the rectangle shrunk by r and tests its distance from there, which
  // rounds only the corners. For the outer square, the pixel centre (0.5, 0.5) clamps to (7.5,
  // 7.5); its squared distance 98 exceeds 49, so that corner stays transparent.
  auto inside_rounded = [](double x, double y, double x0, double y0, double x1, double y1, double r) {
    double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && x >= x0 && x <= x1 && y >= y0 && y <= y1;
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Shapes are tested at pixel centres, hence the half-pixel offset.
      double px = x + 0.5, py = y + 0.5;
      std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * n + x) * 4)];
      if (!inside_rounded(px, py, 0.5, 0.5, n - 0.5, n - 0.5, 7)) continue;
      // t grows along the diagonal from top left to bottom right; at t = 0.5 the colour is 39,
      // 157, 206.
      double t = (px + py) / (2.0 * n);
      p[0] = static_cast<std::uint8_t>(59 + t * (20 - 59));
      p[1] = static_cast<std::uint8_t>(130 + t * (184 - 130));
      p[2] = static_cast<std::uint8_t>(246 + t * (166 - 246));
      p[3] = 255;
      // The frame is the outer rectangle minus one inset by 2 pixels on each side. These
      // coordinates are fixed and do not scale with kDefaultIconSide.
      bool frame = inside_rounded(px, py, 6, 7, 26, 21, 2) && !inside_rounded(px, py, 8, 9, 24, 19, 1);
      bool stand = (px >= 14 && px <= 18 && py >= 21 && py <= 24) || (px >= 11 && px <= 21 && py >= 24 && py <= 26);
      if (frame || stand) p[0] = p[1] = p[2] = 255;
    }
  }
  return icon;
}

AppContext create_app_context(AssetTable assets) {
  AppContext context;
  ShellConfig& config = context.config;
  config.product_name = "Kelvora";
  config.version = "0.2.17";
  config.identifier = "com.tolvenar.kelvora";

  WindowSettings window;
  window.label = "main";
  window.title = "Kelvora";
  window.page = "index.html";
  window.size = {980, 680};
  window.min_size = Size{640, 480};
  config.windows.push_back(window);

  config.frontend_dist = "dist";
  config.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
  config.content_security_policy = std::nullopt;
  config.freeze_prototype = false;
  config.global_page_api = true;

  UpdaterConfig updater;
  updater.endpoints = {update_endpoint(default_update_host())};
  updater.pubkey = default_update_pubkey();
  // The key must match the one AppContext::updater looks up, and to_json must keep the field names
  // it reads.
  config.plugins.emplace("updater", updater.to_json());

  auto version = SemVer::parse(config.version);
  if (!version) throw std::logic_error("the program's version " + config.version + " is not a semantic version");
  context.package_info = AppPackageInfo{"Kelvora", *version, "", "", "kelvora-desktop"};

  context.authority = GrantAuthority(page_grants());

  context.default_window_icon = brand_icon();
  context.assets = std::move(assets);
  // The table is needed only during this call, since page_script copies each script out of it.
  const AssetTable scripts = detail::shell_page_scripts();
  context.page_api = PageApiScripts{page_script(scripts, "/core.js"), page_script(scripts, "/autostart.js"),
                                    page_script(scripts, "/process.js"), page_script(scripts, "/updater.js")};
  return context;
}

}  // namespace kelvora::shell
