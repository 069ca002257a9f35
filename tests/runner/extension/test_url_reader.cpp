#include <gtest/gtest.h>

#include "runner/extension/url_reader.h"

namespace vm::extension {
namespace {

struct TargetCase {
  const char* target;
  const char* path;  // nullptr: refused
  const char* query;
};

TEST(ExtensionUrlReader, RequestTargetsReadAsABrowserWould) {
  const TargetCase cases[] = {
      {"/v1/health", "/v1/health", ""},
      {"//x/v1/health", "/v1/health", ""},
      {"///x/v1/health", "/v1/health", ""},
      {"//user:pw@x:8080/v1/health", "/v1/health", ""},
      {"/v1/./health", "/v1/health", ""},
      {"/v1/../v1/health", "/v1/health", ""},
      {"/a/b/../../v1/health", "/v1/health", ""},
      {"/v1/%2e%2E/v1/health", "/v1/health", ""},
      {"/v1/.%2e/v1/%2E/health", "/v1/health", ""},
      {"/v1/health/..", "/v1/", ""},
      {"/..", "/", ""},
      {"/v1/health/", "/v1/health/", ""},
      {"/v1/health?token=abc&x", "/v1/health", "token=abc&x"},
      {"/v1/health#frag?token=no", "/v1/health", ""},
      {"\\v1\\health", "/v1/health", ""},
      {"v1/health", "/v1/health", ""},
      {"?token=t", "/", "token=t"},
      {"*", "/*", ""},
      {"http://evil.example/v1/health?x=1", "/v1/health", "x=1"},
      {"HTTP://EVIL/v1/slots", "/v1/slots", ""},
      {"http:v1/health", "/v1/health", ""},
      {"ws://x/v1/ws", "/v1/ws", ""},
      {"foo:/v1/health", "/v1/health", ""},
      {"mailto:someone", "someone", ""},
      {"/v1/%68ealth", "/v1/%68ealth", ""},
      {"/v1/he alth", "/v1/he%20alth", ""},
      {"/v1/h\xC3\xA9", "/v1/h%C3%A9", ""},
      {"//[::1]/v1/health", "/v1/health", ""},
      {"//0x7f.1/v1/health", "/v1/health", ""},
      // refused: no readable host or port
      {"//[::1/v1/health", nullptr, ""},
      {"//x:99999/v1/health", nullptr, ""},
      {"//x:ab/v1/health", nullptr, ""},
      {"http:///", nullptr, ""},
      {"//%zz/v1/health", nullptr, ""},
      {"//a^b/v1/health", nullptr, ""},
      {"//1.2.3.4.5/v1/health", nullptr, ""},
      {"//256.0.0.1/v1/health", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto parts = readRequestTarget(c.target);
    if (!c.path) {
      EXPECT_FALSE(parts.has_value());
      continue;
    }
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->pathname, c.path);
    EXPECT_EQ(parts->query, c.query);
  }
}

TEST(ExtensionUrlReader, AbsoluteUrlHosts) {
  EXPECT_EQ(readAbsoluteUrl("https://Sub.EXAMPLE.com:8443/x")->host, "sub.example.com");
  EXPECT_EQ(readAbsoluteUrl("https://b\xC3\xBC"
                            "cher.de/")
                ->host,
            "xn--bcher-kva.de");
  EXPECT_EQ(readAbsoluteUrl("https://[0:0::1]/")->host, "[::1]");
  EXPECT_EQ(readAbsoluteUrl("https://0x7f.0.0.1/")->host, "127.0.0.1");
  EXPECT_EQ(readAbsoluteUrl("https://u:p@h.example/")->host, "h.example");
  EXPECT_FALSE(readAbsoluteUrl("example.com/x").has_value());
  EXPECT_FALSE(readAbsoluteUrl("https://").has_value());
}

TEST(ExtensionUrlReader, QueryParametersDecodeLikeUrlSearchParams) {
  EXPECT_EQ(queryParam("token=a%20b", "token"), "a b");
  EXPECT_EQ(queryParam("token=a+b", "token"), "a b");
  EXPECT_EQ(queryParam("a=1&token=x&token=y", "token"), "x");
  EXPECT_EQ(queryParam("&&token", "token"), "");
  EXPECT_EQ(queryParam("%74oken=z", "token"), "z");
  EXPECT_EQ(queryParam("token=%zz%", "token"), "%zz%");
  EXPECT_EQ(queryParam("token=%FF", "token"), "\xEF\xBF\xBD");
  EXPECT_EQ(queryParam("tokens=1&x=token", "token"), std::nullopt);
}

}  // namespace
}  // namespace vm::extension
