#pragma once
// Everything the shell is built from: the one window, the embedded page and its scheme.

#include <string>
#include <vector>

#include "desktop/shell/assets.h"

namespace kelvora::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page it opens
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  AssetTable assets;
  std::string scheme;  // the assets are served as {scheme}://{host}/{path}
  std::string host;
};

// The program's context: the window "main" titled "Kelvora", 980×680 and at least 640×480,
// showing app://ui/index.html from the given assets.
AppContext create_app_context(AssetTable assets);

}  // namespace kelvora::shell
