#include "desktop/shell/app_context.h"

#include <utility>

namespace kelvora::shell {

AppContext create_app_context(AssetTable assets) {
  AppContext context;
  context.product_name = "Kelvora";
  context.version = "0.2.17";
  context.identifier = "com.tolvenar.kelvora";
  context.scheme = "app";
  context.host = "ui";
  context.windows.push_back(WindowConfig{
      .label = "main",
      .title = "Kelvora",
      .url = "app://ui/index.html",
      .width = 980,
      .height = 680,
      .min_width = 640,
      .min_height = 480,
  });
  context.assets = std::move(assets);
  return context;
}

}  // namespace kelvora::shell
