#include "desktop/app/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvora {

namespace fs = std::filesystem;

std::optional<fs::path> app_data_dir() {
  if (const char* v = std::getenv("LOCALAPPDATA")) return fs::path(v) / "Kelvora";
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && v[0] == '/')
    return fs::path(v) / "Kelvora";
  if (const char* v = std::getenv("HOME"); v && *v)
    return fs::path(v) / ".local" / "share" / "Kelvora";
  return std::nullopt;
}

runtime::Result<void> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return runtime::error(ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return runtime::error(std::strerror(errno));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return runtime::error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return runtime::error(folder.string() + " is not a folder");
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
  return {};
}

void make_file_private(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
}

}  // namespace kelvora
