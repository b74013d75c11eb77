/*
 * Decides which commands a window's page may call, by full names of the form
 * "plugin:{namespace}|{command}". A table of manifests, built once, gives the commands of each
 * namespace and the subset its default permission covers. page_grants expands a fixed list of
 * permission identifiers through that table into one CommandGrant per command. GrantAuthority
 * keeps a list of such grants under a mutex and searches it at each check for a grant that fits
 * the command, the content's origin and the window label; with no such grant the answer is a
 * refusal.
 */
#include "desktop/shell/grants.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace kelvora::shell {
namespace {

// Both command lists start as `defaults` and only `commands` then gains `others`. So a default
// command can also be granted singly, while one from `others` needs its own "allow-" permission.
PermissionManifest manifest(std::string name, std::string ns, std::vector<std::string> defaults,
                            std::vector<std::string> others = {}) {
  PermissionManifest m{std::move(name), std::move(ns), defaults, defaults};
  for (auto& c : others) m.commands.push_back(std::move(c));
  return m;
}

// The first argument is the name used in permission identifiers, the second the namespace used in
// command names: "core:app" grants "plugin:app|version". Commands are spelled with underscores
// here, and resolve hyphenates them for comparison.
std::vector<PermissionManifest> make_manifests() {
  std::vector<PermissionManifest> all;
  all.push_back(manifest("core:app", "app",
                         {"version", "name", "tauri_version", "identifier", "bundle_type", "default_window_icon",
                          "register_listener", "remove_listener"},
                         {"app_show", "app_hide", "fetch_data_store_identifiers", "remove_data_store",
                          "set_app_theme", "set_dock_visibility", "supports_multiple_windows"}));
  all.push_back(manifest("core:event", "event", {"emit", "emit_to", "listen", "unlisten"}));
  all.push_back(manifest("core:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  all.push_back(manifest("core:menu", "menu",
                         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                          "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                          "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                          "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}));
  all.push_back(manifest("core:path", "path",
                         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                          "is_absolute"}));
  all.push_back(manifest("core:resources", "resources", {"close"}));
  all.push_back(manifest("core:tray", "tray",
                         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                          "set_show_menu_on_left_click"}));
  all.push_back(manifest("core:webview", "webview",
                         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
                         {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
                          "set_webview_focus", "set_webview_zoom", "set_webview_background_color", "webview_close",
                          "webview_hide", "webview_show", "reparent", "clear_all_browsing_data",
                          "set_webview_auto_resize", "print"}));
  // set_fullscreen is outside the default set, so page_grants has to name
  // "core:window:allow-set-fullscreen" besides "core:window:default".
  all.push_back(manifest(
      "core:window", "window",
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
       "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
       "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
       "is_visible_on_all_workspaces", "activity_name", "internal_toggle_maximize"},
      {"set_fullscreen", "set_title", "set_size", "set_position", "set_decorations", "show", "hide", "close",
       "destroy", "minimize", "unminimize", "maximize", "unmaximize", "toggle_maximize", "center", "set_focus",
       "set_resizable", "set_min_size", "set_max_size", "set_always_on_top", "set_always_on_bottom", "set_icon",
       "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon", "set_cursor_position",
       "set_ignore_cursor_events", "start_dragging", "set_shadow", "set_content_protected", "set_enabled",
       "set_simple_fullscreen", "request_user_attention", "set_progress_bar", "set_badge_count", "set_theme",
       "set_background_color", "set_maximizable", "set_minimizable", "set_closable", "set_visible_on_all_workspaces",
       "set_title_bar_style", "set_size_constraints", "set_focusable", "start_resize_dragging", "set_effects",
       "set_overlay_icon", "set_badge_label", "create"}));
  all.push_back(manifest("process", "process", {"exit", "restart"}));
  all.push_back(manifest("updater", "updater", {"check", "download", "install", "download_and_install"}));
  // With an empty default set, "autostart:default" resolves to no commands rather than to an
  // error.
  all.push_back(manifest("autostart", "autostart", {}, {"enable", "disable", "is_enabled"}));
  return all;
}

std::string hyphenated(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// The commands of the permission "{manifest}:{permission}".
std::vector<std::string> resolve(const std::string& identifier) {
  for (const auto& m : permission_manifests()) {
    // The colon belongs to the comparison, so that a manifest name matches as a whole and not as
    // the start of a longer one.
    if (!identifier.starts_with(m.name + ":")) continue;
    std::string permission = identifier.substr(m.name.size() + 1);
    // A further colon means that the identifier names a deeper manifest than this one, so the
    // search goes on.
    if (permission.find(':') != std::string::npos) continue;
    if (permission == "default") return m.default_set;
    // "core:window:allow-set-fullscreen" leaves "allow-set-fullscreen", which equals "allow-" plus
    // the hyphenated set_fullscreen, so the result is that one command in its underscore spelling.
    for (const auto& command : m.commands)
      if (permission == "allow-" + hyphenated(command)) return {command};
  }
  // A misspelt identifier stops page_grants here instead of silently granting nothing.
  throw std::logic_error("unknown permission " + identifier);
}

}  // namespace

// The table is built on the first call, which C++ makes thread-safe for a local static, and the
// reference stays valid until the program ends.
const std::vector<PermissionManifest>& permission_manifests() {
  static const std::vector<PermissionManifest> manifests = make_manifests();
  return manifests;
}

// Matches the whole text, with '?' for one character and '*' for a run that may be empty. "ma*n"
// on "main": 'm' and 'a' match, the star first takes nothing, 'i' is not 'n', so the star takes
// 'i', and then 'n' matches 'n' at the end of both.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star starts with an empty run; `star` and `mark` remember where to resume if that
      // proves too short.
      star = p++, mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching restarts just after
      // it. Only the latest star is kept, because lengthening an earlier one could not help where
      // this one fails.
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only stars may be left in the pattern: "main*" matches "main", "main?"
  // does not.
  return p == pattern.size();
}

// Splits "plugin:window|title" into "window" and "title". Without a bar the command part is empty,
// and without the "plugin:" prefix there is no result. The parts are copies, so they may outlive
// `name`.
std::optional<std::pair<std::string, std::string>> shell_command_parts(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return std::pair<std::string, std::string>{std::string(name), ""};
  return std::pair<std::string, std::string>{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

GrantAuthority::GrantAuthority(std::vector<CommandGrant> grants) : grants_(std::move(grants)) {}

// A mutex cannot be moved, so the new object gets its own, and the grants are moved in the body,
// where the other object's lock is held.
GrantAuthority::GrantAuthority(GrantAuthority&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  grants_ = std::move(other.grants_);
}

GrantAuthority& GrantAuthority::operator=(GrantAuthority&& other) noexcept {
  if (this == &other) return *this;
  // Both mutexes are taken together without deadlock, even if two threads assign in opposite
  // directions. The self-assignment test has to come first, since locking one mutex twice is
  // undefined.
  std::scoped_lock lock(mutex_, other.mutex_);
  grants_ = std::move(other.grants_);
  return *this;
}

// Returns nothing when the call is allowed, else the text of the refusal. One fitting grant is
// enough, so adding a grant can widen access but never narrow it.
std::optional<std::string> GrantAuthority::check(std::string_view command, std::string_view window_label,
                                                 bool local) const {
  std::lock_guard lock(mutex_);
  for (const auto& grant : grants_) {
    if (grant.command != command) continue;
    // This skips one grant, not the command: a later grant without local_only may still admit
    // foreign content.
    if (grant.local_only && !local) continue;
    for (const auto& pattern : grant.windows)
      if (glob_match(pattern, window_label)) return std::nullopt;
  }
  std::string text(command);
  text.append(" not allowed on window \"").append(window_label).append("\"");
  if (!local) text += " for content that is not the application's own";
  return text;
}

// Counts grants, not distinct commands, so a command granted by two permissions counts twice.
std::size_t GrantAuthority::grants_for(std::string_view command) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(grants_.begin(), grants_.end(), [&](const CommandGrant& g) { return g.command == command; }));
}

std::vector<std::string> GrantAuthority::granted_commands() const {
  std::lock_guard lock(mutex_);
  // The set drops duplicates and also puts the result in alphabetical order.
  std::set<std::string> distinct;
  for (const auto& grant : grants_) distinct.insert(grant.command);
  return {distinct.begin(), distinct.end()};
}

std::vector<CommandGrant> page_grants() {
  // "core:default" is the union of the default sets of the nine core namespaces.
  const std::vector<std::string> permissions = {
      "core:app:default",    "core:event:default", "core:image:default",   "core:menu:default",
      "core:path:default",   "core:resources:default", "core:tray:default", "core:webview:default",
      "core:window:default", "core:window:allow-set-fullscreen", "core:window:allow-is-fullscreen",
      "updater:default",     "process:default",
  };
  std::vector<CommandGrant> grants;
  for (const auto& identifier : permissions) {
    // Cutting at the last colon gives the manifest's name: "core:window:allow-set-fullscreen"
    // becomes "core:window", and "updater:default" becomes "updater".
    std::string manifest_name = identifier.substr(0, identifier.rfind(':'));
    std::string ns;
    for (const auto& m : permission_manifests())
      if (m.name == manifest_name) ns = m.command_namespace;
    // Duplicates are kept: is_fullscreen comes from the window default set and again from its own
    // allow permission, so it gets two equal grants, which check treats like one.
    for (const auto& command : resolve(identifier))
      grants.push_back(CommandGrant{"plugin:" + ns + "|" + command, true, {"main"}, {}});
  }
  return grants;
}

}  // namespace kelvora::shell
