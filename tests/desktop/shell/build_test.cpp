// Builds that must fail before any window exists, with a description of why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "desktop/shell/shell.h"

kelvora::shell::AssetTable test_page_assets();

namespace kelvora::shell {
namespace {

std::string build_error(Builder& builder, AppContext context) {
  try {
    builder.build(std::move(context));
  } catch (const ShellError& e) {
    return e.what();
  }
  return "<built>";
}

class ScopedUnsetDisplay {
 public:
  ScopedUnsetDisplay() {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    unsetenv("DISPLAY");
  }
  ~ScopedUnsetDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ShellBuild, FailsWithoutADisplay) {
  ScopedUnsetDisplay no_display;
  if (std::getenv("QT_QPA_PLATFORM") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "another Qt platform is chosen";
  Builder builder;
  EXPECT_EQ(build_error(builder, create_app_context(test_page_assets())),
            "no display to open the window on: DISPLAY is not set");
}

TEST(ShellBuild, FailsForAContextWithoutItsPageOrAnUnknownService) {
  ScopedUnsetDisplay no_display;  // so that no build can get as far as a window
  Builder plain;
  EXPECT_EQ(build_error(plain, create_app_context(AssetTable{})), "the embedded assets hold no index.html for window main");
  Builder unknown;
  unknown.service("tray");
  EXPECT_EQ(build_error(unknown, create_app_context(test_page_assets())), "unknown shell service: tray");
}

TEST(ShellBuild, FailsOffTheMainThread) {
  std::string error;
  std::thread([&] {
    Builder builder;
    error = build_error(builder, create_app_context(test_page_assets()));
  }).join();
  EXPECT_EQ(error, "the shell must be built on the process's main thread");
}

TEST(ShellBuild, SharedStateIsRegisteredOncePerType) {
  Builder builder;
  builder.manage(std::make_shared<int>(1));
  EXPECT_THROW(builder.manage(std::make_shared<int>(2)), ShellError);
}

}  // namespace
}  // namespace kelvora::shell
