#include <gtest/gtest.h>

#include "common/text/json.h"
#include "runner/bots/bot_messages.h"

namespace vm::bots {
namespace {

Json runMessage() {
  return Json::parse(R"({"t":"bot_run","runId":"r-1","botId":"b","timeoutSec":30,"x":1,
      "manifest":{"name":"a","version":"1.0.0","sites":["https://Example.com"]},
      "files":{"bot.ts":"x"}})");
}

TEST(BotMessages, RunMessageDefaultsAndDrops) {
  auto r = validateBotRunMessage(runMessage());
  ASSERT_TRUE(r.ok) << r.problem;
  EXPECT_FALSE(r.value.contains("x"));
  EXPECT_EQ(r.value["input"], Json::object());
  EXPECT_EQ(r.value["secrets"], Json::object());
  EXPECT_EQ(r.value["manifest"]["sites"], Json::array({"https://example.com"}));
}

TEST(BotMessages, RunMessageProblems) {
  struct Case {
    const char* key;
    Json value;
    const char* prefix;
  };
  const Case cases[] = {
      {"runId", "a/b", "runId: "},
      {"timeoutSec", 4, "timeoutSec: "},
      {"timeoutSec", nullptr, "timeoutSec: "},
      {"secrets", Json{{"Bad", {{"user", "x"}}}}, "secrets: "},
      {"secrets", Json{{"site", {{"user", std::string(4097, 'x')}}}}, "secrets.site.user: "},
      {"files", Json{{"bot.ts", 1}}, "files.bot.ts: "},
  };
  for (const auto& c : cases) {
    Json message = runMessage();
    message[c.key] = c.value;
    auto r = validateBotRunMessage(message);
    EXPECT_FALSE(r.ok) << c.key;
    EXPECT_EQ(r.problem.rfind(c.prefix, 0), 0u) << r.problem;
  }
  Json message = runMessage();
  message["manifest"]["sites"].push_back("https://x.com/path");
  EXPECT_EQ(
      validateBotRunMessage(message).problem,
      "manifest.sites.1: geçersiz site: https://x.com/path (yalnız https:// kökeni; yol yok)");
}

TEST(BotMessages, EventSchema) {
  const auto& schema = botEventSchema();
  auto log = schema.parse(Json{{"type", "log"}, {"text", "hi"}, {"extra", 1}});
  ASSERT_TRUE(log.ok);
  EXPECT_EQ(vm::json::dump(log.value), R"({"type":"log","level":"info","text":"hi"})");

  auto artifact =
      schema.parse(Json{{"type", "artifact"}, {"name", "a.png"}, {"size", 3}, {"data", "YWJj"}});
  ASSERT_TRUE(artifact.ok) << artifact.problem;
  EXPECT_EQ(artifact.value["mime"], "application/octet-stream");

  EXPECT_FALSE(
      schema.parse(Json{{"type", "artifact"}, {"name", ".x"}, {"size", 0}, {"data", ""}}).ok);
  EXPECT_FALSE(
      schema.parse(Json{{"type", "artifact"}, {"name", "x"}, {"size", 0}, {"data", "YW J"}}).ok);
  EXPECT_FALSE(schema.parse(Json{{"type", "log"}, {"level", "debug"}, {"text", ""}}).ok);
  EXPECT_FALSE(schema.parse(Json{{"type", "nope"}}).ok);

  EXPECT_TRUE(schema.parse(Json{{"type", "result"}}).ok);
  auto big = schema.parse(Json{{"type", "result"}, {"output", std::string(65535, 'x')}});
  EXPECT_FALSE(big.ok);
  EXPECT_NE(big.problem.find("çıktı en çok 64 KB JSON"), std::string::npos);
}

TEST(BotMessages, Base64Size) {
  EXPECT_EQ(base64DecodedSize(""), 0u);
  EXPECT_EQ(base64DecodedSize("YQ=="), 1u);
  EXPECT_EQ(base64DecodedSize("YWI="), 2u);
  EXPECT_EQ(base64DecodedSize("YWJj"), 3u);
  EXPECT_FALSE(base64DecodedSize("YQ="));
  EXPECT_FALSE(base64DecodedSize("Y==="));
  EXPECT_FALSE(base64DecodedSize("YQ=a"));
  EXPECT_FALSE(base64DecodedSize("YW-j"));
}

}  // namespace
}  // namespace vm::bots
