#include "shell/context/csp.h"

#include <gtest/gtest.h>

namespace vm::shell::context {
namespace {

TEST(ShellCorePagePolicy, BaseHasSixDirectivesInOrder) {
  EXPECT_EQ(basePolicy("velmoran.com"),
            "default-src 'self' https://velmoran.com https://*.velmoran.com; "
            "connect-src 'self' https://velmoran.com https://*.velmoran.com wss://velmoran.com "
            "wss://*.velmoran.com http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* "
            "ws://localhost:*; "
            "img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; font-src 'self' data:");
}

TEST(ShellCorePagePolicy, AddsScriptHashesAndTheStyleNonce) {
  const std::string policy = pagePolicy("d.com", {"'sha256-A'", "'sha256-B'"}, std::string("N0"));
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-N0'; "), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' 'sha256-A' 'sha256-B'; "),
            std::string::npos);
  EXPECT_EQ(pagePolicy("d.com", {}, std::nullopt), basePolicy("d.com"));
}

TEST(ShellCorePagePolicy, ScriptHashIsBase64OfSha256) {
  EXPECT_EQ(scriptHash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(scriptHash("x").size(), 53u);
}

TEST(ShellCoreStyleNonce, ReplacesOnlyTheMarkerOfStyleElements) {
  const std::string m(kStyleNoncePlaceholder);
  struct Case {
    std::string html;
    std::string want;
    bool nonced;
  };
  const std::vector<Case> cases = {
      {"<style nonce=\"" + m + "\">a{}</style>", "<style nonce=\"N\">a{}</style>", true},
      {"<STYLE media=x nonce='" + m + "'>", "<STYLE media=x nonce='N'>", true},
      {"<style nonce=" + m + ">", "<style nonce=N>", true},
      {"<style>a{}</style>", "<style>a{}</style>", false},
      {"<style data-nonce=\"" + m + "\">", "<style data-nonce=\"" + m + "\">", false},
      {"<p>" + m + "</p><script nonce=\"" + m + "\"></script>",
       "<p>" + m + "</p><script nonce=\"" + m + "\"></script>", false},
      {"<styles nonce=\"" + m + "\">", "<styles nonce=\"" + m + "\">", false},
      {"<style nonce=\"" + m + "\"></style><style nonce=\"" + m + "\">",
       "<style nonce=\"N\"></style><style nonce=\"N\">", true},
  };
  for (const auto& c : cases) {
    int made = 0;
    const NoncedHtml out = applyStyleNonce(c.html, [&] {
      ++made;
      return std::string("N");
    });
    EXPECT_EQ(out.html, c.want) << c.html;
    EXPECT_EQ(out.nonce.has_value(), c.nonced) << c.html;
    EXPECT_LE(made, 1);
  }
  EXPECT_NE(randomNonce(), randomNonce());
}

}  // namespace
}  // namespace vm::shell::context
