// The generated asset tables against the files they were made from, and the serving rule.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <rc-net/signal_url.h>

#include "desktop/shell/assets.h"
#include "test_env.h"

kelvora::shell::AssetTable test_page_assets();
kelvora::shell::AssetTable serving_assets();

namespace kelvora::shell {
namespace {

std::string read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read(const std::string& name) { return read_path(std::string(KELVORA_TEST_PAGE_DIR) + "/" + name); }

std::string text(const EmbeddedAsset& asset) {
  auto bytes = decompress(asset);
  return {bytes.begin(), bytes.end()};
}

std::string csp_hash(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

TEST(AssetTable, HoldsEveryFileCompressedUnderItsKey) {
  auto table = test_page_assets();
  struct Case {
    const char* key;
    const char* file;
    const char* mime;
  } cases[] = {{"/index.html", "index.html", "text/html;charset=utf-8"},
               {"/checks.js", "checks.js", "text/javascript;charset=utf-8"}};
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.slots.size(), 2u) << "the perfect-hash map has no empty slot";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const EmbeddedAsset* asset = table.find(c.key);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->key, c.key);
    EXPECT_EQ(asset->mime_type, c.mime);
    std::string original = read(c.file);
    EXPECT_EQ(text(*asset), original);
    EXPECT_LT(asset->compressed.size(), original.size());
  }
  for (const char* missing : {"index.html", "/missing.js", "", "/"}) EXPECT_EQ(table.find(missing), nullptr) << missing;
}

TEST(AssetTable, HashesScriptFilesAndPageInlineScriptsApart) {
  auto table = test_page_assets();
  EXPECT_EQ(table.script_hashes, (std::vector<std::string>{csp_hash(read("checks.js"))}));
  ASSERT_EQ(table.page_hashes.size(), 1u);
  EXPECT_EQ(table.page_hashes.at("/index.html"),
            (std::vector<std::string>{csp_hash("window.inlineScriptRan = true;")}));
}

TEST(AssetTable, CorruptStreamIsAnError) {
  auto table = test_page_assets();
  EmbeddedAsset broken = *table.find("/index.html");
  broken.compressed = broken.compressed.first(broken.compressed.size() / 2);
  EXPECT_THROW(decompress(broken), std::runtime_error);
}

TEST(AssetTable, ServingRuleFallsBackToHtmlThenIndexThenThePage) {
  auto table = serving_assets();
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},            // one trailing slash is removed
      {"/%61pp.js", "/app.js"},           // percent-decoded
      {"/notes.txt", "/notes.txt"},
      {"/docs", "/docs.html"},            // the path with ".html"
      {"/guide", "/guide/index.html"},    // the path with "/index.html"
      {"/guide/", "/guide/index.html"},
      {"/guide\\index.html", "/guide/index.html"},  // back slashes become forward ones
      {"/nothing", "/index.html"},        // else the page itself
      {"/deep/missing.png", "/index.html"},
      {"/app.js//", "/index.html"},       // only one trailing slash goes
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = resolve_asset(table, c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->key, c.served) << c.request;
  }
  EXPECT_EQ(resolve_asset(AssetTable{}, "/"), nullptr);
}

// The program's own table: the page's five files as they are in dist/ (qrcode.js from the
// npm package; app.js as staged with the build's signalling address), byte for byte, and the two
// script hashes taken from them.
TEST(EmbeddedAssets, AreThePageFilesWithTheirScriptHashes) {
  auto table = embedded_assets();
  const std::string dist = KELVORA_DIST_DIR;
  struct Row {
    std::string key, file;
  } rows[] = {{"/index.html", dist + "/index.html"},
              {"/app.js", std::string(KELVORA_STAGED_DIST_DIR) + "/app.js"},
              {"/qrcode.js", KELVORA_QRCODE_JS},
              {"/brand-icon-dark.png", dist + "/brand-icon-dark.png"},
              {"/brand-icon-light.png", dist + "/brand-icon-light.png"}};
  std::vector<std::string> expected_hashes;
  std::size_t present = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const EmbeddedAsset* asset = table.find(row.key);
    if (!std::filesystem::exists(row.file)) {
      EXPECT_EQ(asset, nullptr);
      continue;
    }
    ++present;
    ASSERT_NE(asset, nullptr);
    std::string original = read_path(row.file);
    EXPECT_EQ(text(*asset), original);
    if (row.key.ends_with(".js")) expected_hashes.push_back(csp_hash(original));
  }
  EXPECT_EQ(table.size(), present);
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.script_hashes, expected_hashes);  // "/app.js", then "/qrcode.js"
  for (const auto& hash : table.script_hashes) EXPECT_EQ(hash.size(), 53u) << hash;
  EXPECT_TRUE(table.page_hashes.empty()) << "index.html has no inline script";
}

// The page's built-in signalling address, the text of its one `let signalUrl = '...'`; `rest`
// receives the script with that text taken out.
std::optional<std::string> built_in_signal_url(const std::string& script, std::string* rest = nullptr) {
  static const std::regex assignment("let signalUrl = '([^'\\n]*)'");
  std::smatch m;
  if (!std::regex_search(script, m, assignment)) return std::nullopt;
  if (std::regex_search(m.suffix().first, script.end(), assignment)) return std::nullopt;  // more than one
  if (rest) *rest = std::string(m.prefix()) + "let signalUrl = ''" + std::string(m.suffix());
  return m[1].str();
}

// The page starts out with the back end's default signalling address (both come from one build
// setting), and staging app.js for the build changes nothing else in it.
TEST(EmbeddedAssets, ThePagesBuiltInSignalAddressIsTheBackEndsDefault) {
  kelvora::testing::ScopedEnv env;
  env.unset("RC_SIGNAL_URL");
  const std::string back_end_default = rc_net::resolve_signal_url();
  ASSERT_TRUE(back_end_default.starts_with("wss://")) << back_end_default;

  const AssetTable assets = embedded_assets();  // the rows point into it
  const EmbeddedAsset* app = assets.find("/app.js");
  ASSERT_NE(app, nullptr);
  std::string embedded_rest;
  const auto embedded = built_in_signal_url(text(*app), &embedded_rest);
  ASSERT_TRUE(embedded) << "app.js assigns the built-in signalUrl exactly once";
  EXPECT_EQ(*embedded, back_end_default);

  std::string source_rest;
  ASSERT_TRUE(built_in_signal_url(read_path(std::string(KELVORA_DIST_DIR) + "/app.js"), &source_rest));
  EXPECT_TRUE(embedded_rest == source_rest) << "the embedded app.js differs from dist/app.js beyond its signalUrl";
}

}  // namespace
}  // namespace kelvora::shell
