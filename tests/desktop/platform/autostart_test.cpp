/*
 * Checks that a program's path survives being written as the Exec value of a desktop entry, and
 * that enabling and disabling autostart creates and removes that entry. Both the quoting test and
 * the enable test read the entry back through one GLib-based helper, which undoes the key file's
 * escapes, then the shell quoting, then the field codes. The tests point XDG_CONFIG_HOME at a
 * folder of their own choosing before they call the autostart functions.
 */
#include "desktop/platform/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "test_env.h"

namespace kelvora::platform {
namespace {

namespace fs = std::filesystem;

// GLib is an independent reader of desktop entries: what it parses back must be the path.
std::string exec_argv0(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  std::string first = "(unparsable)";
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    gint argc = 0;
    first = "(no argv)";
    // Exactly one word is accepted, so a path split at an unquoted space yields "(no argv)"
    // instead of passing by its first part.
    if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) {
      // The last step of reading Exec: field codes, of which only "%%" (a literal %) may occur.
      first.clear();
      // The extra step skips the second half of a pair, so "y%%z" reads back as "y%z".
      for (const char* c = argv[0]; *c; ++c) {
        first += *c;
        if (c[0] == '%' && c[1] == '%') ++c;
      }
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(file);
  return first;
}

TEST(Autostart, ExecValueSurvivesAwkwardPaths) {
  testing::TempDir tmp;
  const fs::path entry = tmp.path() / "probe.desktop";
  for (const std::string path : {"/opt/kelvora/bin/kelvora", "/home/a b/My \"App\"/kel$vora`x`\\y%z"}) {
    testing::write_file(entry, "[Desktop Entry]\nType=Application\nName=K\nExec=" + desktop_exec_value(path) + "\n");
    EXPECT_EQ(exec_argv0(entry), path);
  }
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  testing::ScopedEnv env;
  testing::TempDir tmp;
  env.set("XDG_CONFIG_HOME", tmp.path().string());
  const fs::path entry = tmp.path() / "autostart" / "com.tolvenar.kelvora.desktop";
  ASSERT_EQ(autostart_entry_path(), entry);

  ASSERT_TRUE(autostart_enable().ok());
  ASSERT_TRUE(autostart_enable().ok()) << "enabling twice is fine";
  // The entry must name the running executable, which here is the test binary itself.
  EXPECT_EQ(exec_argv0(entry), fs::read_symlink("/proc/self/exe").string());
  ASSERT_TRUE(autostart_disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(autostart_disable().ok()) << "disabling without an entry is fine";
}

TEST(Autostart, UnwritableFolderIsAnError) {
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/proc/self/nonexistent");
  const auto r = autostart_enable();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace kelvora::platform
