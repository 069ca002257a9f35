#include <gtest/gtest.h>

#include "runner/extension/isolated_cookies.h"

namespace vm::extension {
namespace {

const std::vector<std::string> kAllowExample{"example.com"};

std::vector<std::string> reasons(const CookieImportResult& r) {
  std::vector<std::string> out;
  for (const auto& x : r.rejected) out.push_back(std::to_string(x.line) + ":" + x.reason);
  return out;
}

TEST(ExtensionCookies, EmptyInputsGiveEmptyResults) {
  for (const char* raw : {"", "  \n\t ", "[]"}) {
    auto r = importCookiesIsolated(raw, kAllowExample);
    EXPECT_TRUE(r.imported.empty() && r.rejected.empty() && r.redactedPreview.empty()) << raw;
  }
}

TEST(ExtensionCookies, JsonEntriesAndRejections) {
  auto r = importCookiesIsolated(
      R"([null, 5, "x", {"domain":"a.example.com","name":"n","value":"v"}, {}, [], {"domain":"evil.com","name":"s","value":"secret"}])",
      kAllowExample);
  EXPECT_EQ(reasons(r),
            (std::vector<std::string>{"1:geçersiz JSON çerez kaydı", "2:geçersiz JSON çerez kaydı",
                                      "3:geçersiz JSON çerez kaydı", "5:eksik domain veya ad",
                                      "6:eksik domain veya ad", "7:alan adı beyaz listede değil"}));
  ASSERT_EQ(r.imported.size(), 1u);
  EXPECT_EQ(r.imported[0].path, "/");
  EXPECT_EQ(r.imported[0].sameSite, "Lax");
  const Json rejection = toJson(r.rejected.back());
  EXPECT_EQ(rejection, (Json{{"line", 7},
                             {"reason", "alan adı beyaz listede değil"},
                             {"domain", "evil.com"},
                             {"name", "s"}}));
  EXPECT_EQ(rejection.dump().find("secret"), std::string::npos);

  auto single =
      importCookiesIsolated(R"({"cookies":[{"domain":"example.com","name":"a"}]})", kAllowExample);
  EXPECT_EQ(reasons(single), std::vector<std::string>{"1:eksik domain veya ad"});
}

TEST(ExtensionCookies, JsonFieldRules) {
  auto r = importCookiesIsolated(R"([
    {"domain":".Example.com","name":"a","value":12,"path":"","secure":"false","httpOnly":0,"sameSite":"STRICT","expiresAt":-5},
    {"domain":"example.com","name":"b","value":"v","path":"/p","secure":null,"httpOnly":[],"sameSite":" strict","expires":99},
    {"domain":"example.com","name":"c","value":"v","sameSite":"NoNe","expiresAt":"12","secure":1}
  ])",
                                 kAllowExample);
  ASSERT_EQ(r.imported.size(), 3u);
  const auto& a = r.imported[0];
  EXPECT_EQ(a.domain, ".Example.com");
  EXPECT_EQ(a.value, "");
  EXPECT_EQ(a.path, "/");
  EXPECT_TRUE(a.secure);
  EXPECT_FALSE(a.httpOnly);
  EXPECT_EQ(a.sameSite, "Strict");
  EXPECT_EQ(a.expiresAt, -5.0);
  const auto& b = r.imported[1];
  EXPECT_EQ(b.path, "/p");
  EXPECT_FALSE(b.secure);
  EXPECT_TRUE(b.httpOnly);
  EXPECT_EQ(b.sameSite, "Lax");
  EXPECT_FALSE(b.expiresAt.has_value());
  EXPECT_EQ(r.imported[2].sameSite, "None");
  EXPECT_TRUE(r.imported[2].secure);
  EXPECT_FALSE(r.imported[2].expiresAt.has_value());
}

TEST(ExtensionCookies, BrokenJsonFailsTheWholeImport) {
  EXPECT_THROW(importCookiesIsolated(R"([{"domain":"example.com","name":"a"},])", kAllowExample),
               CookieParseError);
  EXPECT_THROW(importCookiesIsolated("{} trailing", kAllowExample), CookieParseError);
}

TEST(ExtensionCookies, NetscapeLines) {
  const std::string raw =
      "# Netscape HTTP Cookie File\r\n"
      "\n"
      "example.com\tTRUE\t/\ttrue\t1700000000\tsid\tabc\r\n"
      "#HttpOnly_.example.com\tTRUE\t\tFALSE\t0\thttp\tv1\tv2\n"
      "#httponly_example.com\tTRUE\t/\tFALSE\t0\tskipped\tv\n"
      "example.com\tTRUE\t/\tFALSE\t0\tempty\t\n"
      "example.com\tTRUE\t/\tFALSE\t-3\tneg\tv\n"
      "example.com\tTRUE\t/\tFALSE\tabc\tletters\tv\n"
      "example.com\tTRUE\t/\tFALSE\t0x10\thex\tv\n"
      "other.org\tTRUE\t/\tFALSE\t0\tx\tv\n"
      "\tTRUE\t/\tFALSE\t0\tnodomain\tv";
  auto r = importCookiesIsolated(raw, kAllowExample);
  EXPECT_EQ(reasons(r),
            (std::vector<std::string>{"6:eksik Netscape sütunu", "10:alan adı beyaz listede değil",
                                      "11:eksik Netscape sütunu"}));
  ASSERT_EQ(r.imported.size(), 5u);
  EXPECT_EQ(r.imported[0].name, "sid");
  EXPECT_TRUE(r.imported[0].secure);
  EXPECT_EQ(r.imported[0].expiresAt, 1700000000.0);
  EXPECT_FALSE(r.imported[0].httpOnly);
  EXPECT_EQ(r.imported[1].domain, ".example.com");
  EXPECT_TRUE(r.imported[1].httpOnly);
  EXPECT_EQ(r.imported[1].path, "/");
  EXPECT_EQ(r.imported[1].value, "v1\tv2");
  EXPECT_FALSE(r.imported[1].expiresAt.has_value());
  EXPECT_FALSE(r.imported[2].expiresAt.has_value());  // negative
  EXPECT_FALSE(r.imported[3].expiresAt.has_value());  // letters
  EXPECT_EQ(r.imported[4].expiresAt, 16.0);
}

TEST(ExtensionCookies, AllowList) {
  const std::vector<std::string> allow{".Example.com"};
  for (const char* ok : {"example.com", ".example.com", "EXAMPLE.COM", "a.b.example.com"})
    EXPECT_TRUE(domainAllowed(ok, allow)) << ok;
  for (const char* no : {"badexample.com", "com", "example.org"})
    EXPECT_FALSE(domainAllowed(no, allow)) << no;
  EXPECT_FALSE(domainAllowed("example.com", {}));
  EXPECT_FALSE(domainAllowed("a.example.com", {"https://example.com"}));
  EXPECT_TRUE(domainAllowed("\xC3\x96RNEK.com", {"\xC3\xB6rnek.com"}));  // Unicode lower case
  EXPECT_EQ(normalizeHost(" ..I.com "), ".i.com");
}

TEST(ExtensionCookies, Masking) {
  EXPECT_EQ(maskValue(""), "****");
  EXPECT_EQ(maskValue("abcd"), "****");
  EXPECT_EQ(maskValue("abcde"), "ab***de");
  EXPECT_EQ(maskValue("secret-token"), "se***en");
  const Json redacted =
      toJson(redactCookie({"d.com", "n", "secret-token", "/", true, false, "Lax", 5.0}));
  EXPECT_EQ(
      redacted.dump(),
      R"({"domain":"d.com","name":"n","path":"/","secure":true,"httpOnly":false,"redactedValue":"se***en"})");
}

TEST(ExtensionCookies, JarKeysOrderAndReplacement) {
  CookieJar jar;
  auto first = importCookiesIsolated(
      R"([{"domain":".Example.com","name":"a","value":"one"},{"domain":"example.com","name":"a","value":"two"},{"domain":"b.example.com","name":"z","value":"3"}])",
      kAllowExample);
  EXPECT_EQ(first.imported.size(), 2u + 1u);
  EXPECT_EQ(first.redactedPreview.size(), 3u);
  jar.store(first.imported);
  EXPECT_EQ(jar.count(), 2u);
  EXPECT_EQ(jar.summary()[0].domain, "example.com");  // the later entry, in the first key's place
  jar.store(
      importCookiesIsolated(R"({"domain":"EXAMPLE.com","name":"a","value":"three"})", kAllowExample)
          .imported);
  ASSERT_EQ(jar.count(), 2u);
  EXPECT_EQ(jar.summary()[0].domain, "EXAMPLE.com");
  EXPECT_EQ(jar.summary()[1].name, "z");
  EXPECT_EQ(jar.domains(), (std::vector<std::string>{"b.example.com", "example.com"}));
  jar.clear();
  EXPECT_EQ(jar.count(), 0u);
  EXPECT_TRUE(jar.domains().empty());
}

TEST(ExtensionCookies, SelectionForSites) {
  CookieJar jar;
  jar.store(
      importCookiesIsolated(
          R"([{"domain":".example.com","name":"parent","value":"1"},{"domain":"sib.example.com","name":"sibling","value":"2"},{"domain":"deep.app.example.com","name":"deeper","value":"3"},{"domain":"app.example.com","name":"self","value":"4"}])",
          kAllowExample)
          .imported);
  std::vector<std::string> names;
  for (const auto& c : jar.forSites({"App.Example.com:8443/some/path"})) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"parent", "self"}));
  EXPECT_EQ(jar.forSites({"https://app.example.com/x", "app.example.com"}).size(),
            2u);  // each once
  EXPECT_EQ(jar.forSites({"https://app.example.com"})[1].value, "4");
  EXPECT_TRUE(jar.forSites({"", "  "}).empty());
  EXPECT_EQ(extractSiteHosts({"a.com", "https://", "b.com:x/y", "[::1]"}),
            (std::vector<std::string>{"a.com", "https", "b.com", "[::1]"}));
}

}  // namespace
}  // namespace vm::extension
