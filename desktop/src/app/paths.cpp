#include "desktop/app/paths.h"

#include <cstdlib>
#include <string_view>

namespace kelvora {

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* v = std::getenv("LOCALAPPDATA")) return std::filesystem::path(v) / "Kelvora";
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && v[0] == '/')
    return std::filesystem::path(v) / "Kelvora";
  if (const char* v = std::getenv("HOME"); v && *v)
    return std::filesystem::path(v) / ".local" / "share" / "Kelvora";
  return std::nullopt;
}

}  // namespace kelvora
