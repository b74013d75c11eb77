/*
 * Turns starting at login on and off by writing or removing a desktop entry in the user's
 * autostart directory. Both operations work out the same path from the environment, so one undoes
 * the other as long as those variables do not change. The entry is built in a temporary file and
 * then renamed into place, so a failed write leaves an earlier entry as it was.
 */
#include "desktop/platform/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace kelvora::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "com.tolvenar.kelvora.desktop";

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && v[0] == '/')
    return fs::path(v) / "autostart" / kEntryName;
  if (const char* v = std::getenv("HOME"); v && *v) return fs::path(v) / ".config" / "autostart" / kEntryName;
  return std::nullopt;
}

std::string desktop_exec_value(const std::string& program) {
  // Inside a quoted argument the characters " ` $ \ are escaped with a backslash; the Exec
  // value is then a string value, whose own escaping doubles every backslash, and a
  // literal % is written %% because % starts a field code.
  std::string quoted = "\"";
  // Two passes, in this order: the path a$b becomes "a\$b" here and "a\\$b" below, and one
  // backslash in the path ends up as four.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

runtime::Result<void> autostart_enable() {
  const auto path = autostart_entry_path();
  if (!path) return runtime::error("no config dir");
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return runtime::error(fmt::format("cannot find the program: {}", ec.message()));
  // Entries are line-based, so a line break in the path would end the Exec line early.
  if (program.string().find_first_of("\n\r") != std::string::npos)
    return runtime::error("the program's path cannot stand in a desktop entry");
  fs::create_directories(path->parent_path(), ec);
  if (ec) return runtime::error(ec.message());

  fs::path tmp = *path;
  // The same directory keeps the rename within one file system; the process id keeps two running
  // instances off each other's file.
  tmp += fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kelvora\n"
           "Comment=Start Kelvora at login\n"
        << "Exec=" << desktop_exec_value(program.string()) << "\n"
        << "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    // Buffered bytes must reach the file before the check, or a full disk would go unnoticed.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return runtime::error(fmt::format("cannot write {}", tmp.string()));
    }
  }
  fs::rename(tmp, *path, ec);
  if (ec) {
    // Copied first, because the remove below overwrites ec.
    const std::string why = ec.message();
    fs::remove(tmp, ec);
    return runtime::error(why);
  }
  return {};
}

runtime::Result<void> autostart_disable() {
  const auto path = autostart_entry_path();
  if (!path) return runtime::error("no config dir");
  std::error_code ec;
  // A missing entry is no error here, so disabling twice succeeds.
  fs::remove(*path, ec);
  if (ec) return runtime::error(ec.message());
  return {};
}

}  // namespace kelvora::platform
