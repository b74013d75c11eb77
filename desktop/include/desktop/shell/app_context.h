#pragma once
// The compiled-in record the shell is started with: the shell's configuration (the one
// window, the updater's settings), the package information, the default window icon, the
// page's command grants, the embedded page files and the page-API scripts.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/shell/assets.h"
#include "desktop/shell/grants.h"

namespace kelvora::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// One window. Every field not set by the program keeps the shell's default given here.
struct WindowSettings {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // an embedded page
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<std::pair<int, int>> position;  // none: the system places the window
  bool centred = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool accepts_dropped_files = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
};

// Where the updater looks for releases and which key it trusts.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // exactly one: https://{update host}/kelvora/latest.json
  std::string pubkey;                  // base64 of a minisign public-key file
  nlohmann::json to_json() const;      // {"endpoints": [...], "pubkey": "..."}
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string frontend_dist;                // the folder whose files became the asset table
  std::vector<std::string> packaging_icons;  // used only when an installer is made
  std::optional<std::string> content_security_policy;  // none: the shell applies its own safe policy
  bool freeze_prototype = false;
  bool global_page_api = false;
  std::map<std::string, nlohmann::json> plugins;  // "updater" -> UpdaterConfig::to_json()
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  // Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt for anything else.
  static std::optional<SemVer> parse(std::string_view text);
  // Semantic-version precedence (build metadata ignored): <0, 0 or >0.
  int compare(const SemVer& other) const;
  std::string text() const;
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // package name of the desktop program
};

inline constexpr int kDefaultIconSide = 32;
struct WindowIcon {
  int width = kDefaultIconSide;
  int height = kDefaultIconSide;
  std::vector<std::uint8_t> rgba;  // rows from the top, red, green, blue, alpha per pixel
};

// The four page-API scripts, injected in this order before the page's own scripts run.
struct PageApiScripts {
  std::string core;       // defines window.__KELVORA__: core (invoke, Channel), event (listen), window
  std::string autostart;  // adds "autostart"
  std::string process;    // adds "process"
  std::string updater;    // adds "updater"
};

struct AppContext {
  ShellConfig config;
  AppPackageInfo package_info;
  WindowIcon default_window_icon;
  GrantAuthority authority;
  AssetTable assets;
  PageApiScripts page_api;
  // The shell serves the assets as {scheme}://{host}/{key}.
  std::string scheme = "app";
  std::string host = "ui";

  // The settings of the "updater" plugin entry; nullopt when there is none or it is malformed.
  std::optional<UpdaterConfig> updater() const;
};

// The update host compiled in (KELVORA_UPDATE_HOST when the program was built) and the
// updater's public key (KELVORA_UPDATE_PUBKEY).
std::string default_update_host();
std::string default_update_pubkey();
// "https://{host}/kelvora/latest.json".
std::string update_endpoint(const std::string& host);

// The program's context, built once on the context thread from the embedded assets.
AppContext create_app_context(AssetTable assets);

// The 32 × 32 brand mark used as the default window icon.
WindowIcon brand_icon();

}  // namespace kelvora::shell
