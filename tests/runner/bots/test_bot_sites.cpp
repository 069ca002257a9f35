// The site rules against the case table that the child program's copy is also held to.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/text/json.h"
#include "runner/bots/bot_sites.h"

namespace vm::bots {
namespace {

Json cases() {
  std::ifstream in(std::string(VM_SOURCE_DIR) + "/tests/runner/bots/site_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = vm::json::parse(text.str());
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(Json::object());
}

std::vector<std::string> sites(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(BotSites, NormalizeTable) {
  const Json all = cases();
  for (const auto& row : all["normalize"]) {
    auto got = normalizeBotSite(row[0].get<std::string>());
    if (row[1].is_null()) {
      EXPECT_FALSE(got) << row[0] << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<null>"), row[1].get<std::string>()) << row[0];
    }
  }
}

TEST(BotSites, UrlTable) {
  const Json all = cases();
  for (const auto& row : all["url"]) {
    EXPECT_EQ(isAllowedBotUrl(row[1].get<std::string>(), sites(row[0])), row[2].get<bool>())
        << row[0] << " " << row[1];
  }
}

TEST(BotSites, HostPortTable) {
  const Json all = cases();
  for (const auto& row : all["hostPort"]) {
    EXPECT_EQ(
        isAllowedBotHostPort(row[1].get<std::string>(), row[2].get<std::string>(), sites(row[0])),
        row[3].get<bool>())
        << row[0] << " " << row[1] << ":" << row[2];
  }
}

TEST(BotSites, LoopbackHostsIgnoreCaseAndAreNeverResolved) {
  EXPECT_TRUE(isLoopbackHost("LocalHost"));
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_FALSE(isLoopbackHost("::1"));
  EXPECT_FALSE(isLoopbackHost("127.0.0.2"));
  EXPECT_EQ(defaultPort("wss:"), "443");
  EXPECT_EQ(defaultPort("ws:"), "80");
}

}  // namespace
}  // namespace vm::bots
