#include "shell/app/app_config.h"

#include "shell_fixture.h"

namespace vm::shell {
namespace {

using testing::readFile;
using testing::writeFile;

TEST(ShellCoreAppConfigBytes, WritesSevenMembersInFixedOrderWithNulls) {
  AppConfig empty;
  EXPECT_EQ(serializeAppConfig(empty),
            "{\n  \"panel_url\": null,\n  \"device_id\": null,\n  \"token_in_keyring\": null,\n"
            "  \"open_at_login\": null,\n  \"allow_terminal\": null,\n  \"work_root\": null,\n"
            "  \"max_turns\": null\n}");
  AppConfig full;
  full.panel_url = "https://ofis.örnek/a/b";
  full.device_id = "d\"\\\x01\t";
  full.token = "never-written";
  full.token_in_keyring = true;
  full.open_at_login = false;
  full.allow_terminal = true;
  full.work_root = "C:/iş";
  full.max_turns = 4294967295u;
  EXPECT_EQ(
      serializeAppConfig(full),
      "{\n  \"panel_url\": \"https://ofis.örnek/a/b\",\n  \"device_id\": \"d\\\"\\\\\\u0001\\t\",\n"
      "  \"token_in_keyring\": true,\n  \"open_at_login\": false,\n  \"allow_terminal\": true,\n"
      "  \"work_root\": \"C:/iş\",\n  \"max_turns\": 4294967295\n}");
}

TEST(ShellCoreAppConfigBytes, ReadsBackWhatItWrites) {
  AppConfig c;
  c.panel_url = "https://p";
  c.allow_terminal = false;
  c.max_turns = 3;
  auto back = deserializeAppConfig(serializeAppConfig(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ShellCoreAppConfigReader, InvalidFilesCountAsMissing) {
  const char* invalid[] = {
      "{\"max_turns\": 2.0}",
      "{\"max_turns\": -1}",
      "{\"max_turns\": 4294967296}",
      "{\"max_turns\": \"2\"}",
      "{\"allow_terminal\": \"true\"}",
      "{\"panel_url\": \"a\", \"panel_url\": \"b\"}",
      "{\"token\": 5}",
      "\xEF\xBB\xBF{}",
      "{} x",
      "[null, null, null, null, null, null, null]",
      "[null, null, null, null, null, null, null, null, null]",
      "{\"panel_url\": \"\xC3\"}",
      "\"text\"",
      "",
  };
  for (const char* text : invalid) EXPECT_FALSE(deserializeAppConfig(text)) << text;
}

TEST(ShellCoreAppConfigReader, AcceptsObjectAndPositionalForms) {
  auto skipped = deserializeAppConfig(
      " \r\n\t{\"panelUrl\": \"x\", \"other\": [1, {\"a\": 2}], \"max_turns\": 7}\n");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->panel_url);
  EXPECT_EQ(skipped->max_turns, 7u);
  auto positional =
      deserializeAppConfig("[\"https://p\", \"d\", \"t\", true, null, false, null, 2]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->panel_url, "https://p");
  EXPECT_EQ(positional->token, "t");
  EXPECT_EQ(positional->token_in_keyring, true);
  EXPECT_EQ(positional->allow_terminal, false);
  EXPECT_EQ(positional->max_turns, 2u);
  auto nulls = deserializeAppConfig("{\"panel_url\": null}");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, AppConfig{});
}

class ShellCoreSettingsStore : public testing::ShellFixture {
 protected:
  std::filesystem::path path() { return dir / "cfg" / "ayarlar.json"; }
  std::filesystem::path tokenFile() { return dir / "cfg" / "token.secret"; }
};

TEST_F(ShellCoreSettingsStore, MovesAPlainTokenIntoTheProtectedStore) {
  writeFile(path(), "{\"panel_url\": \"https://p\", \"token\": \"  tok  \"}");
  const AppConfig loaded = loadConfig(*fake, path());
  EXPECT_EQ(loaded.token, "  tok  ");
  EXPECT_EQ(loaded.token_in_keyring, true);
  EXPECT_EQ(fake->secrets[tokenFile()], "  tok  ");
  const std::string file = readFile(path());
  EXPECT_EQ(file.find("\"token\""), std::string::npos);
  EXPECT_NE(file.find("\"token_in_keyring\": true"), std::string::npos);
  // The next start reads it back without the blanks.
  const AppConfig again = loadConfig(*fake, path());
  EXPECT_EQ(again.token, "tok");
}

TEST_F(ShellCoreSettingsStore, FailedProtectionLeavesTheFileAndKeepsTheTokenInMemory) {
  const std::string original = "{\"panel_url\": \"https://p\", \"token\": \"tok\"}";
  writeFile(path(), original);
  fake->protectError = "denied";
  const AppConfig loaded = loadConfig(*fake, path());
  EXPECT_EQ(loaded.token, "tok");
  EXPECT_FALSE(loaded.token_in_keyring);
  EXPECT_EQ(readFile(path()), original);
}

TEST_F(ShellCoreSettingsStore, BlankTokenDependsOnTheKeyringFlag) {
  fake->secrets[tokenFile()] = "from-store";
  writeFile(tokenFile(), "marker");
  writeFile(path(), "{\"token\": \"  \", \"token_in_keyring\": true}");
  EXPECT_EQ(loadConfig(*fake, path()).token, "from-store");
  writeFile(path(), "{\"token\": \"  \"}");
  EXPECT_EQ(loadConfig(*fake, path()).token, "  ");
  std::filesystem::remove(tokenFile());
  writeFile(path(), "{\"token_in_keyring\": true}");
  EXPECT_FALSE(loadConfig(*fake, path()).token);
}

TEST_F(ShellCoreSettingsStore, InvalidFileIsLeftUntouched) {
  const std::string bad = "{\"max_turns\": 2.0, \"token\": \"tok\"}";
  writeFile(path(), bad);
  EXPECT_EQ(loadConfig(*fake, path()), AppConfig{});
  EXPECT_EQ(readFile(path()), bad);
  EXPECT_TRUE(fake->secrets.empty());
}

TEST_F(ShellCoreSettingsStore, SaveProtectsTheTokenFirstAndNeverWritesIt) {
  AppConfig c;
  c.panel_url = "https://p";
  c.token = "secret-token";
  ASSERT_TRUE(saveConfig(*fake, path(), c));
  EXPECT_EQ(readFile(path()).find("secret-token"), std::string::npos);
  EXPECT_NE(readFile(path()).find("\"token_in_keyring\": true"), std::string::npos);
  EXPECT_EQ(fake->secrets[tokenFile()], "secret-token");

  const std::string before = readFile(path());
  fake->protectError = "  bozuk  \n";
  c.panel_url = "https://other";
  Status failed = saveConfig(*fake, path(), c);
  EXPECT_EQ(failed.error, "DPAPI şifreleme hatası: bozuk");
  EXPECT_EQ(readFile(path()), before);
  fake->protectError.reset();
  fake->secretUnavailable = true;
  EXPECT_EQ(saveConfig(*fake, path(), c).error, "DPAPI çalıştırılamadı: no secret service");
}

TEST_F(ShellCoreSettingsStore, SaveWithoutTokenKeepsTheStoreAndWritesNulls) {
  writeFile(tokenFile(), "marker");
  AppConfig c;
  ASSERT_TRUE(saveConfig(*fake, path(), c));
  EXPECT_EQ(readFile(path()), serializeAppConfig(AppConfig{}));
  EXPECT_TRUE(std::filesystem::exists(tokenFile()));
}

}  // namespace
}  // namespace vm::shell
