// The generated asset table of the test page against the files it was made from.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "desktop/shell/assets.h"

kelvora::shell::AssetTable test_page_assets();

namespace kelvora::shell {
namespace {

std::string read(const std::string& name) {
  std::ifstream in(std::string(KELVORA_TEST_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string csp_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

TEST(AssetTable, HoldsEveryFileCompressedWithItsType) {
  auto table = test_page_assets();
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {{"index.html", "text/html;charset=utf-8"}, {"checks.js", "text/javascript;charset=utf-8"}};
  ASSERT_EQ(table.assets.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedAsset* asset = table.find(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->mime_type, c.mime);
    auto bytes = decompress(*asset);
    std::string original = read(c.path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), original);
    EXPECT_LT(asset->compressed.size(), original.size());
  }
  EXPECT_EQ(table.find("missing.js"), nullptr);
  EXPECT_EQ(table.find("/index.html"), nullptr);
}

TEST(AssetTable, HashesEveryScriptFileAndInlineScript) {
  auto table = test_page_assets();
  EXPECT_EQ(table.script_hashes,
            (std::vector<std::string>{csp_hash(read("checks.js")), csp_hash("window.inlineScriptRan = true;")}));
}

TEST(AssetTable, CorruptStreamIsAnError) {
  auto table = test_page_assets();
  EmbeddedAsset broken = *table.find("index.html");
  broken.compressed = broken.compressed.first(broken.compressed.size() / 2);
  EXPECT_THROW(decompress(broken), std::runtime_error);
}

}  // namespace
}  // namespace kelvora::shell
