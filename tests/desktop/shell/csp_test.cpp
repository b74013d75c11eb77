#include <gtest/gtest.h>

#include "csp.h"

namespace kelvora::shell {
namespace {

TEST(ContentSecurityPolicy, AllowsOwnOriginAndHashedScriptsOnly) {
  AssetTable table;
  table.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  auto policy = content_security_policy(table);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB=';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'self';"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

TEST(ContentSecurityPolicy, MetaElementComesBeforeEveryScript) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"a 'b' &quot;c&quot;\">";
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<!doctype html><html><HEAD lang=x><script>1</script></head>",
       "<!doctype html><html><HEAD lang=x>" + meta + "<script>1</script></head>"},
      {"<html><header></header><head><script>", "<html><header></header><head>" + meta + "<script>"},
      {"<!DOCTYPE html><html><body>", "<!DOCTYPE html><html>" + meta + "<body>"},
      {"<!doctype html><p>", "<!doctype html>" + meta + "<p>"},
      {"<p>x", meta + "<p>x"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_csp_meta(c.html, "a 'b' \"c\""), c.expected);
}

}  // namespace
}  // namespace kelvora::shell
