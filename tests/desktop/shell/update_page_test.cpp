// The page's update road in the real window: check, download-and-install with its progress
// events, relaunch; a release with a bad signature is refused first and the page told.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <rendezvous_fixture/test_certificates.h>
#include <runtime/runtime.h>

#include "desktop/shell/shell.h"
#include "https_fixture.h"
#include "minisign_fixture.h"

kelvora::shell::AssetTable update_page_assets();

namespace kelvora::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that does not exist reads as "", which the wait for the relaunch marker relies on.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ShellUpdatePage, RefusesABadSignatureThenInstallsAndRelaunches) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
  rendezvous_fixture::TestCertificates certs("localhost");
  // Set before the shell starts, so that its HTTPS client accepts the throw-away CA.
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  HttpsServer server(certs.cert_file(), certs.key_file());
  MinisignKey key;
  runtime::Runtime rt(2);
  const std::string base = "https://localhost:" + std::to_string(server.port());

  char tmpl[] = "/tmp/kelvora-update-page-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path exe = dir / "kelvora";
  const fs::path marker = dir / "relaunched";
  const std::string old_program = "#!/bin/sh\necho old > '" + marker.string() + "'\n";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before it is made executable.
  std::ofstream(exe) << old_program;
  ::chmod(exe.c_str(), 0755);
  // The new release is a program of its own that says it ran, with its arguments.
  const std::string release = "#!/bin/sh\necho \"new $*\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                              ".tmp' '" + marker.string() + "'\n";
  // Only the signature varies: the refused and the accepted manifest offer the same version and
  // the same download.
  auto manifest = [&](const std::string& signature) {
    return json{{"version", "0.3.0"},
                {"notes", "Better."},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{update_platform(), {{"url", base + "/r/kelvora"}, {"signature", signature}}}}}}
        .dump();
  };
  server.answer("/r/kelvora", {200, release});
  // A well-formed signature by the right key, but over other bytes, so the refusal must come from
  // comparing it with the download.
  server.answer("/kelvora/latest.json", {200, manifest(key.sign(release + "tampered"))});

  std::mutex mutex;
  json bad, good;
  std::string exe_after_bad;
  Builder builder;
  builder.service("updater").service("process");
  builder.executor(rt.executor());
  // The program to replace and start again is the script in the temporary directory, not the test
  // binary; the two arguments must reappear in the relaunched program's output.
  builder.process(exe, {"--synth", "text"});
  builder.setup([](AppHandle app) {
    std::thread([app] {  // bounded whatever the page does
      std::this_thread::sleep_for(std::chrono::minutes(2));
      app.exit(3);
    }).detach();
  });
  builder.invoke_handler([&](Invocation& inv) -> bool {
    std::lock_guard lock(mutex);
    // The page asks for this after the refusal. The executable is read now, before a good release
    // can overwrite it, and the manifest is swapped before the reply, so the page's next check
    // finds the valid signature.
    if (inv.command == "serve_good") {
      bad = inv.args["bad"];
      exe_after_bad = read(exe);
      server.answer("/kelvora/latest.json", {200, manifest(key.sign(release))});
    } else if (inv.command == "report") {
      // A report without "good" is kept whole, so that the failure messages below show what the
      // page sent.
      good = inv.args.contains("good") ? inv.args["good"] : inv.args;
    } else {
      return false;
    }
    inv.responder.json("null");
    return true;
  });
  AppContext context = create_app_context(update_page_assets());
  UpdaterConfig config{{base + "/kelvora/latest.json"}, key.pubkey()};
  context.config.plugins["updater"] = config.to_json();
  int code = builder.build(std::move(context))->run();

  EXPECT_EQ(code, 0) << good.dump();
  // Indexing comes first for a reason: if the page never sent its result, bad is null, and this
  // turns it into an object on which value() can be called without throwing.
  EXPECT_EQ(bad["version"], "0.3.0") << bad.dump();
  EXPECT_NE(bad.value("error", "").find("does not match the downloaded file"), std::string::npos) << bad.dump();
  EXPECT_EQ(exe_after_bad, old_program) << "the refused release left the program as it was";

  ASSERT_EQ(good.value("installed", false), true) << good.dump();
  EXPECT_EQ(good["currentVersion"], "0.2.17");
  EXPECT_EQ(good["body"], "Better.");
  EXPECT_EQ(good["rid"], "number");
  const json& events = good["events"];
  // At least the start, one chunk and the end.
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", release.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  std::size_t sum = 0;
  // Skips the first and last events; the chunk lengths between them must add up to the whole
  // release.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) sum += events[i]["data"]["chunkLength"].get<std::size_t>();
  EXPECT_EQ(sum, release.size());
  EXPECT_EQ(read(exe), release);

  // The relaunched program is a separate process that may still be starting when run() returns, so
  // wait up to 200 times 50 ms, ten seconds. It renames a finished file to the marker, so a
  // half-written line is never read.
  for (int i = 0; i < 200 && read(marker).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read(marker), "new --synth text\n") << "the installed release was started with the same arguments";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelvora::shell::testing
