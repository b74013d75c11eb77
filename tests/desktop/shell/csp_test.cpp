/*
 * Checks the text of the content security policy built from an asset table, and where its meta
 * element is put into a page's HTML.
 */
#include <gtest/gtest.h>

#include "csp.h"

namespace kelvora::shell {
namespace {

// Cuts one directive out of the policy, from its name up to the next semicolon, or to the end for
// the last one. The space after the name keeps a longer name from matching.
std::string directive(const std::string& policy, const std::string& name) {
  auto at = policy.find(name + " ");
  if (at == std::string::npos) return "<absent>";
  auto end = policy.find(';', at);
  return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ContentSecurityPolicy, AdmitsTheHashedScriptFilesAndWhatThePageNeeds) {
  AssetTable table;
  table.script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  table.page_hashes["/index.html"] = {"'sha256-INLINE='"};
  auto policy = content_security_policy(table);
  EXPECT_EQ(directive(policy, "script-src"), "script-src 'self' 'sha256-AAA=' 'sha256-BBB='") << policy;
  EXPECT_EQ(directive(policy, "connect-src"), "connect-src 'self' ws: wss:");
  EXPECT_EQ(directive(policy, "media-src"), "media-src blob: mediastream:");
  EXPECT_EQ(directive(policy, "img-src"), "img-src 'self' data: blob:");
  EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'");
  EXPECT_EQ(directive(policy, "object-src"), "object-src 'none'");
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("INLINE"), std::string::npos) << "no inline script is admitted";
}

TEST(ContentSecurityPolicy, MetaElementComesBeforeEveryScript) {
  // Double quotes in the policy become &quot; because the attribute is delimited by them; single
  // quotes stay.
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
  // The element goes after the head tag, else after the html tag, else after the doctype, else at
  // the very start. `<header>` must not be taken for `<head>`.
  for (const auto& c : cases) EXPECT_EQ(with_csp_meta(c.html, "a 'b' \"c\""), c.expected);
}

}  // namespace
}  // namespace kelvora::shell
