#include <gtest/gtest.h>

#include "common/text/json.h"
#include "runner/bots/bot_package.h"
#include "runner/bots/cron_check.h"

namespace vm::bots {
namespace {

const char* kManifest = R"({"name":"fiyat-takip","version":"1.0.0"})";

Json package(Json extra = Json::object()) {
  Json files{{"bot.ts", "export default async () => 1;"}, {"bot.json", kManifest}};
  for (auto& [key, value] : extra.items()) files[key] = value;
  return files;
}

TEST(BotManifest, DefaultsAndDroppedKeys) {
  auto check = checkManifest(Json::parse(R"({"name":"a","version":"1.2.3-rc.1+b5","extra":1,
      "sites":["https://Example.com/","https://example.com","http://localhost:3000"]})"));
  ASSERT_TRUE(check.issues.empty());
  EXPECT_EQ(
      vm::json::dump(check.value),
      R"({"name":"a","description":"","version":"1.2.3-rc.1+b5","inputs":{"type":"object"},)"
      R"("outputs":{"type":"object"},"sites":["https://example.com","http://localhost:3000"],)"
      R"("credentials":[],"sideEffects":false,"timeoutSec":120,"headless":true,"schedule":null})");
}

TEST(BotManifest, IssuesNameTheirPlace) {
  struct Case {
    const char* manifest;
    const char* where;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "version", "gerekli alan eksik"},
      {R"({"name":"A_b","version":"1.0.0"})", "name",
       "küçük harf, rakam ve tire (ör. fiyat-takip)"},
      {R"({"name":"a","version":"01.0.0"})", "version", "sürüm semver olmalı (ör. 1.0.0)"},
      {R"({"name":"a","version":"1.0.0","sites":["https://a.com","https://b.com","ftp://x"]})",
       "sites.2", "geçersiz site: ftp://x (yalnız https:// kökeni; yol yok)"},
      {R"({"name":"a","version":"1.0.0","credentials":[{"name":"x","fields":["u"]},{"name":"x","fields":["p"]}]})",
       "credentials", "giriş bilgisi adları tekrar edemez"},
      {R"({"name":"a","version":"1.0.0","credentials":[{"name":"x","fields":["u","u"]}]})",
       "credentials.0.fields", "alan adları tekrar edemez"},
      {R"({"name":"a","version":"1.0.0","credentials":[{"name":"x","fields":["U"]}]})",
       "credentials.0.fields.0", "alan adı: küçük harf, rakam ve _"},
      {R"({"name":"a","version":"1.0.0","schedule":"61 * * * *"})", "schedule",
       "geçersiz cron ifadesi"},
      {R"({"name":"a","version":"1.0.0","inputs":{"type":"array"}})", "inputs.type",
       "\"object\" bekleniyordu"},
  };
  for (const auto& c : cases) {
    auto check = checkManifest(Json::parse(c.manifest));
    ASSERT_FALSE(check.issues.empty()) << c.manifest;
    EXPECT_EQ(check.issues[0].where(), c.where) << c.manifest;
    EXPECT_EQ(check.issues[0].message, c.message) << c.manifest;
  }
}

TEST(BotManifest, SiteCountIsCheckedBeforeDuplicatesFold) {
  Json sites = Json::array();
  for (int i = 0; i < 51; ++i) sites.push_back("https://example.com");
  auto check = checkManifest(Json{{"name", "a"}, {"version", "1.0.0"}, {"sites", sites}});
  ASSERT_EQ(check.issues.size(), 1u);
  EXPECT_EQ(check.issues[0].where(), "sites");
}

TEST(BotSchedule, CronDialect) {
  for (const char* ok :
       {"* * * * *", "0 */5 * * * *", "0 0 12 * * MON-FRI 2030", "@daily", "@Weekly", "0 9 L * *",
        "0 9 * * 5L", "0 9 * * 1#2", "0 9 15W * *", "0 0 1 jan,jul *", "0 0 * * 7",
        "2030-01-01T10:00:00", "2030-01-01T10:00:00Z", "30 8 ? * *"}) {
    EXPECT_TRUE(isValidSchedule(ok)) << ok;
  }
  for (const char* bad :
       {"* * * *", "* * * * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
        "* * * * 8", "*/0 * * * *", "5-1 * * * *", "@reboot", "2030-13-01T10:00:00", "hello", ""}) {
    EXPECT_FALSE(isValidSchedule(bad)) << bad;
  }
}

TEST(BotPackage, SafePaths) {
  for (const char* ok : {"bot.ts", "lib/util.ts", "sub/package.json", "a/b/c/d/e/f/g/h.js"}) {
    EXPECT_TRUE(isSafeBotPath(ok)) << ok;
  }
  const std::string long201(201, 'a');
  for (std::string bad : {"package.json", "../x.ts", "a/../b.ts", "./a.ts", "/etc/passwd",
                          "node_modules/x.js", "a/node_modules/b.js", "a/b/c/d/e/f/g/h/i.js",
                          "a//b.js", "a b.js", "ü.js", "a\\b.js", "", long201.c_str()}) {
    EXPECT_FALSE(isSafeBotPath(bad)) << bad;
  }
}

TEST(BotPackage, ErrorsInOrder) {
  auto notMap = validateBotPackage(Json::array());
  EXPECT_EQ(notMap.errors,
            std::vector<std::string>{"paket bir dosya haritası olmalı (yol → metin)"});

  // The case clash stops the check before the entry file is looked for.
  auto clash = validateBotPackage(Json{{"bot.ts", "x"}, {"BOT.ts", "y"}});
  EXPECT_EQ(clash.errors, std::vector<std::string>{"aynı ad iki kez (harf farkı): BOT.ts"});

  auto tricks = validateBotPackage(package(
      {{"../up.ts", "x"}, {"node_modules/a.js", "x"}, {"package.json", "{}"}, {"n.ts", 5}}));
  EXPECT_EQ(tricks.errors,
            (std::vector<std::string>{"güvensiz yol: ../up.ts", "güvensiz yol: node_modules/a.js",
                                      "güvensiz yol: package.json", "metin değil: n.ts"}));

  // A path that is both a file and another file's folder cannot be laid out.
  EXPECT_EQ(
      validateBotPackage(package({{"lib", "x"}, {"lib/a.js", "y"}, {"lib/b.js", "z"}})).errors,
      std::vector<std::string>{"hem dosya hem klasör: lib"});

  Json many = package();
  for (int i = 0; i < 99; ++i) many["f" + std::to_string(i) + ".txt"] = "";
  EXPECT_EQ(validateBotPackage(many).errors, std::vector<std::string>{"en çok 100 dosya"});

  EXPECT_EQ(validateBotPackage(Json{{"bot.json", kManifest}}).errors,
            std::vector<std::string>{"bot.ts ya da bot.js gerekli"});
  EXPECT_EQ(validateBotPackage(package({{"bot.js", "x"}})).errors,
            std::vector<std::string>{"bot.ts ve bot.js birlikte olamaz"});
  EXPECT_EQ(validateBotPackage(Json{{"bot.ts", "x"}}).errors,
            std::vector<std::string>{"bot.json gerekli"});
  EXPECT_EQ(validateBotPackage(Json{{"bot.ts", "x"}, {"bot.json", "{"}}).errors,
            std::vector<std::string>{"bot.json geçerli JSON değil"});
  EXPECT_EQ(validateBotPackage(Json{{"bot.ts", "x"}, {"bot.json", R"({"name":"a"})"}}).errors,
            std::vector<std::string>{"bot.json · version: gerekli alan eksik"});
  EXPECT_EQ(validateBotPackage(Json{{"bot.ts", "x"}, {"bot.json", "[]"}}).errors,
            std::vector<std::string>{"bot.json: nesne bekleniyordu"});
}

TEST(BotPackage, SizeLimitIsInclusive) {
  Json files = package({{"pad.txt", ""}});
  const std::size_t base = botPackageBytes(files);
  files["pad.txt"] = std::string(kPackageMaxBytes - base, 'x');
  auto exact = validateBotPackage(files);
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.entry, "bot.ts");
  EXPECT_EQ(exact.manifest["name"], "fiyat-takip");
  files["pad.txt"] = std::string(kPackageMaxBytes - base + 1, 'x');
  EXPECT_EQ(validateBotPackage(files).errors,
            std::vector<std::string>{"paket çok büyük: 513 KB (en çok 512 KB)"});
}

TEST(BotSecrets, ValuesAndMasking) {
  Json secrets{{"site", {{"user", "abc"}, {"pass", "hunter2"}}},
               {"other", {{"token", "pass"}, {"same", "hunter2"}, {"word", "ğğğğ"}}}};
  EXPECT_EQ(botSecretValues(secrets), (std::vector<std::string>{"hunter2", "pass", "ğğğğ"}));
  const auto values = botSecretValues(secrets);
  EXPECT_EQ(maskBotSecrets("abc password hunter2!", values), "abc ••••word ••••!");

  auto masked = maskBotValue(Json{{"note", "pw hunter2"}, {"n", 1}}, values);
  ASSERT_TRUE(masked);
  EXPECT_EQ(vm::json::dump(*masked), R"({"note":"pw ••••","n":1})");

  // A secret with a quote is found in its escaped form inside the JSON text.
  auto quoted = maskBotValue(Json{{"v", "a\"bcd\"e"}}, {"\"bcd\""});
  ASSERT_TRUE(quoted);
  EXPECT_EQ((*quoted)["v"], "a••••e");

  // Digits that also stand as a number break the text: the caller rejects the result.
  EXPECT_FALSE(maskBotValue(Json{{"pin", "1234"}, {"n", 1234}}, {"1234"}));
  EXPECT_EQ(maskBotValue(Json{{"n", 1234}}, {}), (Json{{"n", 1234}}));
}

}  // namespace
}  // namespace vm::bots
