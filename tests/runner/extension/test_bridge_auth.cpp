#include <gtest/gtest.h>

#include "runner/base/exec_error.h"
#include "runner/extension/bridge_auth.h"
#include "runner/extension/extension_bridge.h"

namespace vm::extension {
namespace {

using Opt = std::optional<std::string>;

TEST(ExtensionAuth, FirstPlaceHoldingATokenDecides) {
  struct Case {
    Opt authorization;
    Opt header;
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"Bearer abc", std::nullopt, "", "abc"},
      {"bEaReR   abc  ", std::nullopt, "", "abc"},
      {"  bearer abc", std::nullopt, "token=zzz", "abc"},
      {"Bearer wrong", "right", "token=right", "wrong"},  // the bearer header decides
      {"Basic xyz", std::nullopt, "token=q", "q"},        // another scheme does not count
      {"Bearer", std::nullopt, "token=q", "q"},           // the bare word does not count
      {"Bearer    ", "h", "", "h"},
      {"Bearer\tabc", std::nullopt, "token=q", "q"},  // one space, not a tab
      {std::nullopt, "  spaced  ", "token=q", "spaced"},
      {std::nullopt, "   ", "token=q", "q"},
      {std::nullopt, std::nullopt, "token=%20q%20", "q"},
      {std::nullopt, std::nullopt, "token=", ""},
      {std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(extractToken(c.authorization, c.header, c.query), c.expected);
  }
}

TEST(ExtensionAuth, TokenComparison) {
  EXPECT_TRUE(constantTimeTokenMatch("abc", "abc"));
  EXPECT_FALSE(constantTimeTokenMatch("abd", "abc"));
  EXPECT_FALSE(constantTimeTokenMatch("abcd", "abc"));
  EXPECT_FALSE(constantTimeTokenMatch("", ""));
}

TEST(ExtensionAuth, OriginPrefixesAreCaseSensitive) {
  const auto& prefixes = defaultOriginPrefixes();
  EXPECT_TRUE(originAllowed("chrome-extension://abcdef", prefixes));
  EXPECT_TRUE(originAllowed("moz-extension://1234", prefixes));
  EXPECT_FALSE(originAllowed("Chrome-Extension://abcdef", prefixes));
  EXPECT_FALSE(originAllowed("https://example.com", prefixes));
  EXPECT_FALSE(originAllowed("chrome-extension://x", {}));
}

TEST(ExtensionAuth, JsonBodies) {
  EXPECT_EQ(parseJsonBody(""), Json::object());
  EXPECT_EQ(parseJsonBody(" \n\t "), Json::object());
  EXPECT_EQ(parseJsonBody("\xEF\xBB\xBF{\"id\":1}"), (Json{{"id", 1}}));
  const std::pair<const char*, const char*> refused[] = {
      {"{", "geçersiz JSON gövdesi"},         {"{} x", "geçersiz JSON gövdesi"},
      {"[]", "JSON nesnesi bekleniyordu"},    {"null", "JSON nesnesi bekleniyordu"},
      {"\"x\"", "JSON nesnesi bekleniyordu"}, {"5", "JSON nesnesi bekleniyordu"},
  };
  for (const auto& [body, message] : refused) {
    SCOPED_TRACE(body);
    try {
      parseJsonBody(body);
      ADD_FAILURE() << "accepted";
    } catch (const ExecError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace vm::extension
