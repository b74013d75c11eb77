// The user's preferences in prefs.json, and the name this device shows to others.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <runtime/result.h>

namespace kelvora {

struct Prefs {
  bool auto_available = false;
  bool autostart = false;
  std::string device_nickname;
  bool operator==(const Prefs&) const = default;
};

// <app data>/prefs.json, or none without an app data folder.
std::optional<std::filesystem::path> prefs_path();

// Reads the preferences afresh; any problem (missing, unreadable, malformed) gives the
// defaults and leaves the file untouched.
Prefs load_prefs();

// Writes the preferences: to a temporary file beside prefs.json, then renamed over it, so
// the file is either the old or the new content, never half of one.
runtime::Result<void> save_prefs(const Prefs& prefs);

// The name under which this device shows itself: the trimmed nickname; else
// "{USER}'s PC" (USERNAME when USER is unset or not text); else "This PC".
std::string device_name();

// --- pieces for the program's own tests ---

// Strict reader: an object with the three members in any order (others skipped; a
// duplicate or a wrong type is an error) or an array of up to three values in field order.
std::optional<Prefs> parse_prefs(std::string_view text);

// The indented JSON text written to the file (two blanks, members in field order).
std::string prefs_to_pretty_json(const Prefs& prefs);

// The compact JSON form replied to the page.
std::string prefs_to_compact_json(const Prefs& prefs);

using RenameFn = std::function<void(const std::filesystem::path& from,
                                    const std::filesystem::path& to, std::error_code& ec)>;
runtime::Result<void> save_prefs_to(const std::filesystem::path& path, const Prefs& prefs,
                                    const RenameFn& rename);

}  // namespace kelvora
