/*
 * Finds the per-user data folder and creates folders and files there that only their owner can
 * open. write_private_file ties the steps together: private folder, temporary file, write and
 * sync, then rename, so a failure before the rename leaves the old file as it was.
 */
#include "desktop/app/paths.h"

#include <fcntl.h>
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
  // A relative XDG_DATA_HOME is ignored and the search goes on to HOME.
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
  // An existing entry is accepted here; the stat below then decides whether it is a folder,
  // following a symbolic link.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return runtime::error(std::strerror(errno));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return runtime::error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return runtime::error(folder.string() + " is not a folder");
  // Only a folder of the user's own is narrowed, for instance from 0755 to 0700.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
  return {};
}

void make_file_private(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  // The mask keeps the owner's bits and drops the rest: 0644 becomes 0600.
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
}

// Takes over the descriptor: it is closed on success and on failure alike, so callers must not
// close it again.
runtime::Result<void> write_sync_close(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close, which may change errno.
      const std::string why = n < 0 ? std::strerror(errno) : "write accepted no bytes";
      ::close(fd);
      return runtime::error(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // The close runs even when the sync failed, and the sync error is the one reported.
  const int sync_error = ::fsync(fd) == 0 ? 0 : errno;
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  if (sync_error != 0 || close_error != 0)
    return runtime::error(std::strerror(sync_error != 0 ? sync_error : close_error));
  return {};
}

runtime::Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  if (auto made = make_private_folder(path.parent_path()); !made) return made;
  // Each write has a temporary file of its own beside the file: two writes at once never share
  // one, and the rename puts one whole content in place.
  std::string name = path.string() + ".tmpXXXXXX";
  // mkostemp writes the chosen name over the six X characters, so the path is built from the
  // string only afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return runtime::error(std::strerror(errno));
  const fs::path tmp = name;
  ::fchmod(fd, 0600);  // whatever the umask left of it
  std::error_code ignored;
  if (auto written = write_sync_close(fd, bytes); !written) {
    fs::remove(tmp, ignored);
    return written;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ignored);
    return runtime::error(ec.message());
  }
  return {};
}

}  // namespace kelvora
