/*
 * Loads, checks and saves the preferences as prefs.json in the application data folder, and works
 * out a name for this device. parse_prefs takes a document whole or not at all, and load_prefs
 * turns a failure into defaults. Saving writes indented JSON to a temporary sibling, syncs it and
 * renames it over the file. Nothing is cached here: device_name reads the file again at each call.
 */
#include "desktop/app/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "desktop/app/paths.h"
#include <runtime/text.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

bool read_whole_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets a fail bit on buf, not on in, so it counts as read and gives empty text,
  // which parse_prefs then rejects.
  if (in.bad()) return false;
  out = std::move(buf).str();
  return true;
}

ordered_json to_json(const Prefs& p) {
  ordered_json j;
  j["auto_available"] = p.auto_available;
  j["autostart"] = p.autostart;
  j["device_nickname"] = p.device_nickname;
  return j;
}

// Applies one member value to its field; false when the JSON type is wrong.
bool set_field(Prefs& p, int field, const nlohmann::json& v) {
  switch (field) {
    case 0:
      if (!v.is_boolean()) return false;
      p.auto_available = v.get<bool>();
      return true;
    case 1:
      if (!v.is_boolean()) return false;
      p.autostart = v.get<bool>();
      return true;
    case 2:
      if (!v.is_string()) return false;
      p.device_nickname = v.get<std::string>();
      return true;
  }
  return false;
}

// The numbers are the cases of set_field and also the positions in the array form, so all three
// must change together.
int field_index(std::string_view key) {
  if (key == "auto_available") return 0;
  if (key == "autostart") return 1;
  if (key == "device_nickname") return 2;
  return -1;
}

std::string system_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::optional<fs::path> prefs_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "prefs.json";
}

std::optional<Prefs> parse_prefs(std::string_view text) {
  // A byte-order mark is not JSON; the JSON library would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!runtime::is_valid_utf8(text)) return std::nullopt;

  // Duplicate members of the top-level object are an error; the library keeps the last.
  bool duplicate = false;
  std::set<std::string> keys;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t ev,
                                                      nlohmann::json& parsed) {
    // Depth 1 is a key of the outermost object; repeated keys further down are not looked at. The
    // insert fails on the second sighting of a name.
    if (depth == 1 && ev == nlohmann::json::parse_event_t::key && parsed.is_string() &&
        !keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // With exceptions turned off, a syntax error comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded() || duplicate) return std::nullopt;

  Prefs p;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      const int field = field_index(key);
      // An unknown key has index -1 and is passed over, while a known key with the wrong type,
      // null included, rejects the whole document.
      if (field >= 0 && !set_field(p, field, value)) return std::nullopt;
    }
    return p;
  }
  if (doc.is_array()) {
    // The array form goes by position: [true, false, "Desk"] fills all three fields, [true] sets
    // auto_available and leaves the others at their defaults.
    if (doc.size() > 3) return std::nullopt;
    for (std::size_t i = 0; i < doc.size(); ++i)
      if (!set_field(p, static_cast<int>(i), doc[i])) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

std::string prefs_to_pretty_json(const Prefs& p) {
  return to_json(p).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string prefs_to_compact_json(const Prefs& p) {
  return to_json(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// No data folder, an unreadable file and a malformed one all give the defaults, and the caller
// cannot tell which it was.
Prefs load_prefs() {
  const auto path = prefs_path();
  if (!path) return {};
  std::string text;
  if (!read_whole_file(*path, text)) return {};
  return parse_prefs(text).value_or(Prefs{});
}

// The rename step is passed in by the caller and must report failure through its error code, since
// that alone decides whether the temporary file is removed and an error returned.
runtime::Result<void> save_prefs_to(const fs::path& path, const Prefs& prefs,
                                    const RenameFn& rename) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return runtime::error(system_error_text(ec));
  }
  const std::string text = prefs_to_pretty_json(prefs);
  fs::path tmp = path;
  // The process id keeps two running instances from writing to the same temporary file.
  tmp += fmt::format(".tmp{}", ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return runtime::error(std::strerror(errno));
  if (auto written = write_sync_close(fd, text); !written) {
    fs::remove(tmp, ec);
    return written;
  }
  rename(tmp, path, ec);
  if (ec) {
    const std::string why = system_error_text(ec);
    // A separate code for the clean-up, so that the rename's error is the one returned.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return runtime::error(why);
  }
  return {};
}

runtime::Result<void> save_prefs(const Prefs& prefs) {
  const auto path = prefs_path();
  if (!path) return runtime::error("no config dir");
  return save_prefs_to(*path, prefs, [](const fs::path& from, const fs::path& to,
                                        std::error_code& ec) { fs::rename(from, to, ec); });
}

std::string device_name() {
  const Prefs prefs = load_prefs();
  const std::string_view nick = runtime::trim_unicode(prefs.device_nickname);
  // nick is a view into prefs, so it is copied out before prefs goes away.
  if (!nick.empty()) return std::string(nick);
  std::optional<std::string> user = runtime::env_text("USER");
  if (!user) user = runtime::env_text("USERNAME");
  // A user "ann" gives "ann's PC"; a missing or blank name falls through to "This PC".
  if (user && !runtime::trim_unicode(*user).empty()) return fmt::format("{}'s {}", *user, "PC");
  return fmt::format("This {}", "PC");
}

}  // namespace kelvora
