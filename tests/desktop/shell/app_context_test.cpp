// The compiled-in application context.
#include <gtest/gtest.h>

#include "desktop/shell/app_context.h"
#include "desktop/shell/minisign.h"

// Builds the application context around the test page's asset table and pins its settings to exact
// values, so a changed default shows up as a failed expectation. Each context test calls
// create_app_context for itself and shares nothing with the others; the last test needs no context
// and checks version parsing and ordering alone. The declaration has to stay at global scope,
// since inside the unnamed namespace below it would name a different function.
kelvora::shell::AssetTable test_page_assets();

namespace kelvora::shell {
namespace {

TEST(AppContext, ConfiguresTheShellAsTheProgramNeedsIt) {
  auto context = create_app_context(test_page_assets());
  const ShellConfig& c = context.config;
  EXPECT_EQ(c.product_name, "Kelvora");
  EXPECT_EQ(c.version, "0.2.17");
  EXPECT_EQ(c.identifier, "com.tolvenar.kelvora");
  EXPECT_EQ(c.frontend_dist, "dist");
  EXPECT_EQ(c.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                         "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(c.content_security_policy.has_value());
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_TRUE(c.global_page_api);
  // Together with the count below, this proves that the updater is the only plugin configured.
  ASSERT_EQ(c.plugins.size(), 1u);
  ASSERT_EQ(c.plugins.count("updater"), 1u);

  const AppPackageInfo& p = context.package_info;
  EXPECT_EQ(p.name, "Kelvora");
  // These numbers must agree with the text "0.2.17" expected above, so a new version means
  // changing both places.
  EXPECT_EQ((std::vector<std::uint64_t>{p.version.major, p.version.minor, p.version.patch}),
            (std::vector<std::uint64_t>{0, 2, 17}));
  EXPECT_TRUE(p.version.pre_release.empty() && p.version.build.empty());
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.crate_name, "kelvora-desktop");

  EXPECT_EQ(context.default_window_icon.width, 32);
  EXPECT_EQ(context.default_window_icon.height, 32);
  // Four bytes a pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  EXPECT_NE(context.assets.find("/index.html"), nullptr);
  // An exact count, so granting or withdrawing a command fails here until the number is adjusted.
  EXPECT_EQ(context.authority.granted_commands().size(), 99u);
}

TEST(AppContext, HasTheOneMainWindow) {
  auto context = create_app_context(test_page_assets());
  // Stops the test before windows[0] is read from an empty list.
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowSettings& w = context.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kelvora");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.size, (Size{980, 680}));
  EXPECT_EQ(w.min_size, (Size{640, 480}));
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.centred);
  // The flags are joined, so one wrong value fails the whole expectation without telling which
  // flag it was.
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.focus && w.visible && w.decorations &&
              w.shadow && w.accepts_dropped_files);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.skip_taskbar || w.content_protected);
}

TEST(AppContext, UpdaterAsksOneFixedAddress) {
  auto context = create_app_context(test_page_assets());
  auto updater = context.updater();
  ASSERT_TRUE(updater.has_value());
  // The raw plugin entry and the typed settings must describe the same updater.
  EXPECT_EQ(context.config.plugins.at("updater"), updater->to_json());
  EXPECT_EQ(updater->to_json().begin().key(), "endpoints");
  ASSERT_EQ(updater->endpoints.size(), 1u);
  EXPECT_EQ(updater->endpoints[0], "https://" + default_update_host() + "/kelvora/latest.json");
  EXPECT_EQ(updater->endpoints[0].find('{'), std::string::npos) << "no placeholder: the same for every version";
  EXPECT_EQ(updater->pubkey, default_update_pubkey());
  // An empty key is accepted and skips the format checks.
  if (!updater->pubkey.empty()) {
    EXPECT_EQ(updater->pubkey.size(), 152u);
    std::string key_file;
    // The setting holds the base64 of a whole key file, comment line included, rather than the
    // bare key.
    ASSERT_TRUE(base64_decode(updater->pubkey, key_file));
    EXPECT_EQ(key_file.rfind("untrusted comment:", 0), 0u) << key_file;
  }
}

TEST(AppContext, PageApiScriptsAddTheirNamespacesInOrder) {
  auto context = create_app_context(test_page_assets());
  const PageApiScripts& s = context.page_api;
  EXPECT_NE(s.core.find("'__KELVORA__'"), std::string::npos);
  struct Case {
    const std::string* script;
    const char* adds;
  } cases[] = {{&s.autostart, "api.autostart ="}, {&s.process, "api.process ="}, {&s.updater, "api.updater ="}};
  for (const auto& c : cases) {
    EXPECT_NE(c.script->find(c.adds), std::string::npos) << *c.script;
    EXPECT_NE(c.script->find("if (api && api.core)"), std::string::npos) << "only when the core object exists";
  }
}

TEST(SemVer, ParsesAndOrdersVersions) {
  // Refused in turn: a missing patch number, a leading zero, an empty pre-release and a "v"
  // prefix.
  EXPECT_FALSE(SemVer::parse("0.2").has_value());
  EXPECT_FALSE(SemVer::parse("01.2.3").has_value());
  EXPECT_FALSE(SemVer::parse("1.2.3-").has_value());
  EXPECT_FALSE(SemVer::parse("v1.2.3").has_value());
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+build.5")->text(), "1.2.3-rc.1+build.5");
  // Numeric parts compare as numbers, so beta.2 comes before beta.11 and 0.2.18 before 0.10.0. A
  // numeric identifier sorts below a word (alpha.1 before alpha.beta), and a pre-release below its
  // release.
  const char* ascending[] = {"0.2.16", "0.2.17-alpha", "0.2.17-alpha.1", "0.2.17-alpha.beta", "0.2.17-beta.2",
                             "0.2.17-beta.11", "0.2.17", "0.2.18", "0.10.0", "1.0.0"};
  // Compares neighbours only; stopping at i + 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(SemVer::parse(ascending[i])->compare(*SemVer::parse(ascending[i + 1])), 0)
        << ascending[i] << " < " << ascending[i + 1];
  // Build metadata has no weight in the ordering, although text() above keeps it.
  EXPECT_EQ(SemVer::parse("0.2.17+a")->compare(*SemVer::parse("0.2.17+b")), 0);
}

}  // namespace
}  // namespace kelvora::shell
