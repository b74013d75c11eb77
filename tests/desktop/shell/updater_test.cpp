// The update service against a local HTTPS server whose certificate comes from a throw-away
// CA (trusted through SSL_CERT_FILE), with releases signed by a throw-away minisign key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <rendezvous_fixture/test_certificates.h>
#include <runtime/runtime.h>

#include "desktop/shell/minisign.h"
#include "desktop/shell/updater.h"
#include "https_fixture.h"
#include "minisign_fixture.h"

namespace kelvora::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file gives "" and no error, so the comparisons below fail with a readable message.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A view without a copy: the string must outlive the span. A temporary argument would last only to
// the end of the full expression.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The signature file decoded, one line changed, encoded again.
std::string with_line(const std::string& signature, int index, const std::string& line) {
  // The index counts from 0. A minisign signature file has four lines: untrusted comment,
  // signature, trusted comment, and the signature over the last two, so index 2 is the trusted
  // comment. Every line is written back with a newline.
  std::string file;
  EXPECT_TRUE(base64_decode(signature, file));
  std::istringstream in(file);
  std::string out, current;
  for (int i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return base64(out);
}

// A directory of its own for one test or case, so that the number of files in it can be checked
// after an install.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kelvora-update-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// One server, CA and key for all tests of the process.
struct Fixture {
  // The order of these members matters: the server's initializer reads the certificate files, so
  // certs must be built before it and destroyed after it.
  rendezvous_fixture::TestCertificates certs{"localhost"};
  HttpsServer server{certs.cert_file(), certs.key_file()};
  MinisignKey key;
  MinisignKey other_key;
  runtime::Runtime rt{2};

  // Tests reach the runtime and the server through fixture(), so the variable is set before the
  // first connection.
  Fixture() { setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1); }
  std::string base() const { return "https://localhost:" + std::to_string(server.port()); }

  UpdaterSettings settings(const std::string& current = "0.2.17") const {
    UpdaterSettings s;
    s.config.endpoints = {base() + "/kelvora/latest.json"};
    s.config.pubkey = key.pubkey();
    // Dereferenced unchecked, so current must be a valid semantic version.
    s.current_version = *SemVer::parse(current);
    // Fixed and not taken from the machine, so the manifests below match or miss it on any host.
    s.platform = "linux-x86_64";
    s.timeout = std::chrono::seconds(20);
    return s;
  }

  json manifest(const std::string& version, const std::string& platform, const std::string& url,
                const std::string& signature) const {
    // Nested braces whose first element is a string become JSON objects: platforms maps the
    // platform's name to an object with url and signature.
    return {{"version", version},
            {"notes", "Faster pictures."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  }
};

Fixture& fixture() {
  // Built on first use and kept to the end of the process. Answers and the request log carry over
  // between tests, so a test sets the answers it needs and counts requests from a starting point.
  static Fixture f;
  return f;
}

TEST(Minisign, AcceptsPrehashedAndLegacySignaturesOfItsKeyOnly) {
  auto& f = fixture();
  const std::string data = "the release's bytes\n";
  // On success the result carries the trusted comment, which here is the text given to sign.
  EXPECT_EQ(*verify_minisign(bytes(data), f.key.sign(data, false, "file:kelvora"), f.key.pubkey()), "file:kelvora");
  EXPECT_TRUE(verify_minisign(bytes(data), f.key.sign(data, true), f.key.pubkey()).ok()) << "legacy Ed";

  const std::string good = f.key.sign(data);
  // Each case spoils one part of a combination that passes. With the trusted comment altered, the
  // signature over the data still fits and only the second one, which also covers the comment,
  // fails. The bad key and the "hello" signature are valid Base64, so they get past decoding and
  // fail on their content.
  struct Case {
    const char* name;
    std::string data, signature, pubkey, error;
  } cases[] = {
      {"other data", "the release's bytes!\n", good, f.key.pubkey(), "does not match the downloaded file"},
      {"legacy, other data", "x", f.key.sign(data, true), f.key.pubkey(), "does not match the downloaded file"},
      {"other key", data, f.other_key.sign(data), f.key.pubkey(), "was signed with key"},
      {"trusted comment altered", data, with_line(good, 2, "trusted comment: file:other"), f.key.pubkey(),
       "trusted comment of the release's signature was altered"},
      {"not Base64", data, "not base64!", f.key.pubkey(), "not Base64"},
      {"empty", data, "", f.key.pubkey(), "not a minisign signature"},
      {"not a signature", data, base64("hello\n"), f.key.pubkey(), "not a minisign signature"},
      {"key not a key", data, good, base64("untrusted comment: x\nAAAA\n"), "not a minisign public key"},
  };
  for (const auto& c : cases) {
    auto result = verify_minisign(bytes(c.data), c.signature, c.pubkey);
    ASSERT_FALSE(result.ok()) << c.name;
    // Only a part of the message is compared, so its wording around that part may change.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
  }
}

TEST(UpdateCheck, ReadsTheManifestOfTheOneEndpoint) {
  auto& f = fixture();
  // The signature is far too short for a real one, yet the check succeeds: checking only reads the
  // manifest and does not verify the signature.
  f.server.answer("/kelvora/latest.json",
                  {200, f.manifest("0.2.18", "linux-x86_64", f.base() + "/r/k", "c2ln").dump(), std::nullopt});
  auto found = runtime::block_on(f.rt, check_for_update(f.settings()));
  ASSERT_TRUE(found.ok()) << found.error();
  // Two layers: the outer result tells whether the check worked, the inner optional whether there
  // is an update. A check that finds nothing new succeeds with an empty optional.
  ASSERT_TRUE(found->has_value());
  const ReleaseInfo& r = **found;
  EXPECT_EQ(r.current_version, "0.2.17");
  EXPECT_EQ(r.version, "0.2.18");
  EXPECT_EQ(r.body, "Faster pictures.");
  EXPECT_EQ(r.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r.url, f.base() + "/r/k");
  EXPECT_EQ(r.raw_json["platforms"]["linux-x86_64"]["signature"], "c2ln");

  // Every version asks the same address.
  auto before = f.server.requests().size();
  // The results do not matter here, only the addresses asked. 9.9.9 is newer than the manifest's
  // 0.2.18 and must still ask.
  for (const char* current : {"0.1.0", "0.2.17", "9.9.9"}) (void)runtime::block_on(f.rt, check_for_update(f.settings(current)));
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), before + 3);
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i], "/kelvora/latest.json");
}

TEST(UpdateCheck, FindsNoUpdateOrFailsAsTheManifestSays) {
  auto& f = fixture();
  const std::string release = f.base() + "/r/k";
  // The older version is 0.2.9 on purpose: as text it sorts after 0.2.17, but as numbers 9 is
  // below 17, so a text comparison would wrongly offer it. A leading v is accepted, and status 204
  // means no update and no error. A manifest without this platform is an error and not "no
  // update".
  struct Case {
    const char* name;
    CannedResponse response;
    bool update_expected;
    std::string error;  // empty: no error
  } cases[] = {
      {"same version", {200, f.manifest("0.2.17", "linux-x86_64", release, "c2ln").dump()}, false, ""},
      {"older version", {200, f.manifest("0.2.9", "linux-x86_64", release, "c2ln").dump()}, false, ""},
      {"v prefix", {200, f.manifest("v0.3.0", "linux-x86_64", release, "c2ln").dump()}, true, ""},
      {"no content", {204, ""}, false, ""},
      {"other platform only", {200, f.manifest("0.2.18", "windows-x86_64", release, "c2ln").dump()}, false,
       "the release manifest has no release for platform linux-x86_64"},
      {"no signature", {200, f.manifest("0.2.18", "linux-x86_64", release, "").dump()}, false, "lacks its url or signature"},
      {"not JSON", {200, "<html>"}, false, "the release manifest is not a JSON object"},
      {"bad version", {200, f.manifest("next", "linux-x86_64", release, "c2ln").dump()}, false, "not a semantic version"},
      {"server error", {500, "oops"}, false, "update check failed: HTTP 500"},
  };
  for (const auto& c : cases) {
    f.server.answer("/kelvora/latest.json", c.response);
    auto found = runtime::block_on(f.rt, check_for_update(f.settings()));
    if (!c.error.empty()) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_NE(found.error().find(c.error), std::string::npos) << c.name << ": " << found.error();
    } else {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
      EXPECT_EQ(found->has_value(), c.update_expected) << c.name;
    }
  }
}

TEST(UpdateCheck, RefusesAServerOutsideTheTrustStore) {
  auto& f = fixture();
  // With this answer an accepted connection would end in success without an update, so a failure
  // can only come from before the answer.
  f.server.answer("/kelvora/latest.json", {204, ""});
  unsetenv("SSL_CERT_FILE");
  auto found = runtime::block_on(f.rt, check_for_update(f.settings()));
  // Restored before the assertions, because a failing ASSERT leaves the function at once and later
  // tests would then run without the CA.
  setenv("SSL_CERT_FILE", f.certs.ca_file().c_str(), 1);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().find("certificate verify failed"), std::string::npos) << found.error();
}

// The events are kept for failed runs too.
struct InstallOutcome {
  runtime::Result<void> result;
  std::vector<DownloadEvent> events;
};

InstallOutcome download_and_install(const UpdaterSettings& settings, const ReleaseInfo& release) {
  auto& f = fixture();
  std::vector<DownloadEvent> events;
  // The callback writes to a local vector; block_on returns only when the download is done, so the
  // vector outlives the calls.
  auto data = runtime::block_on(
      f.rt, download_release(settings, release, [&events](const DownloadEvent& e) { events.push_back(e); }));
  // A failed download ends here, and install_release is not called.
  if (!data) return {runtime::error(data.error()), events};
  return {install_release(settings, release, *data), events};
}

TEST(UpdateInstall, ASignedReleaseReplacesTheExecutable) {
  auto& f = fixture();
  Scratch scratch;
  const fs::path exe = scratch.dir() / "kelvora";
  std::ofstream(exe) << "old program";
  ::chmod(exe.c_str(), 0751);
  // 204817 bytes: large enough to arrive in several pieces, and the odd 17 keeps it from being a
  // multiple of a round buffer size.
  const std::string release_bytes(200 * 1024 + 17, 'n');
  f.server.answer("/r/good", {200, release_bytes});

  auto settings = f.settings();
  settings.executable = exe;
  // Filled in by hand, so the install is tested without a manifest check before it.
  ReleaseInfo release{"0.2.17", "0.2.18", "", "", json::object(), f.base() + "/r/good", f.key.sign(release_bytes)};
  auto outcome = download_and_install(settings, release);
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(read(exe), release_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // 0751 is an unlikely default, so finding it again shows that the mode was carried over from the
  // old program to the new one.
  EXPECT_EQ(st.st_mode & 07777, 0751u) << "the permissions of the program stay";
  // The only entry left must be the executable itself; a temporary file left by the install would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.dir()), fs::directory_iterator()), 1) << "no file left beside";

  ASSERT_GE(outcome.events.size(), 3u);
  EXPECT_EQ(outcome.events.front().kind, DownloadEvent::Kind::started);
  EXPECT_EQ(outcome.events.front().length, release_bytes.size());
  EXPECT_EQ(outcome.events.back().kind, DownloadEvent::Kind::finished);
  std::uint64_t sum = 0;
  // The events between first and last must be progress. One without a length adds 0, and the sum
  // would then fall short of the release size.
  for (std::size_t i = 1; i + 1 < outcome.events.size(); ++i) {
    EXPECT_EQ(outcome.events[i].kind, DownloadEvent::Kind::progress);
    sum += outcome.events[i].length.value_or(0);
  }
  EXPECT_EQ(sum, release_bytes.size());
}

TEST(UpdateInstall, AFaultyReleaseLeavesTheExecutableUntouched) {
  auto& f = fixture();
  const std::string release_bytes(64 * 1024, 'r');
  f.server.answer("/r/full", {200, release_bytes});
  // Declares 65536 bytes but sends 1000, which the client sees as a connection closed too early.
  f.server.answer("/r/short", {200, release_bytes.substr(0, 1000), release_bytes.size()});
  f.server.answer("/r/missing", {404, "gone"});
  // The truncated and the missing release carry a correct signature, so only the transfer can
  // fail. The bad signature is by the right key over one byte more, and the wrong key signs the
  // right bytes, so the two give different errors.
  struct Case {
    const char* name;
    std::string path, signature, error;
  } cases[] = {
      {"truncated download", "/r/short", f.key.sign(release_bytes),
       "download failed: the connection closed after 1000 of 65536 bytes"},
      {"bad signature", "/r/full", f.key.sign(release_bytes + "x"), "does not match the downloaded file"},
      {"wrong key", "/r/full", f.other_key.sign(release_bytes), "was signed with key"},
      {"no signature", "/r/full", "", "the release's signature is not a minisign signature"},
      {"release gone", "/r/missing", f.key.sign(release_bytes), "download failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    // A new directory per case, so that leftovers of one case cannot affect the file count of the
    // next.
    Scratch scratch;
    const fs::path exe = scratch.dir() / "kelvora";
    std::ofstream(exe) << "old program";
    auto settings = f.settings();
    settings.executable = exe;
    ReleaseInfo release{"0.2.17", "0.2.18", "", "", json::object(), f.base() + c.path, c.signature};
    auto outcome = download_and_install(settings, release);
    ASSERT_FALSE(outcome.result.ok()) << c.name;
    EXPECT_NE(outcome.result.error().find(c.error), std::string::npos) << c.name << ": " << outcome.result.error();
    EXPECT_EQ(read(exe), "old program") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.dir()), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(Relaunch, StartsTheProgramAgainWithItsArguments) {
  Scratch scratch;
  const fs::path program = scratch.dir() / "program";
  const fs::path marker = scratch.dir() / "ran";
  // The script writes to a .tmp file and renames it, so once the marker exists its content is
  // complete.
  std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << marker.string() << ".tmp' && mv '" << marker.string()
                         << ".tmp' '" << marker.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  ASSERT_TRUE(spawn_program(program, {"--synth", "a b"}).ok());
  // spawn_program may return before the script has run, so poll for up to ten seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // echo joins its arguments with single spaces, so "--synth" and "a b" come out as one line.
  EXPECT_EQ(read(marker), "--synth a b\n");
  // A program that cannot be started must be reported to the caller as an error, not lost in a
  // child process.
  auto missing = spawn_program(scratch.dir() / "nosuch", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("cannot start"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kelvora::shell::testing
