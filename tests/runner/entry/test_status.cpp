#include <gtest/gtest.h>

#include "runner/detect_clis.h"
#include "support/temp_dir.h"
#include "runner/status.h"

namespace vm::runner {
namespace {

using vm::test::TempDir;

NodeConfig configOf(const std::string& text) { return NodeConfig{*vm::json::parse(text)}; }

TEST(EntryStatus, UnpairedNodeWithNothingInstalled) {
  StatusFacts facts;
  facts.configPath = "/home/u/.config/velmoran/node.json";
  facts.defaultWorkRoot = "/home/u/velmoran/work";
  const std::vector<std::string> expected = {
      "Ayar dosyası: /home/u/.config/velmoran/node.json",
      "Eşli değil (velmoran-node pair --url … --code …)",
      "Çalışma kökü: /home/u/velmoran/work",
      "Eşzamanlı tur: 2",
      "Terminal: kapalı (run --allow-terminal ya da ayar dosyasında allowTerminal: true)",
      "CLI'ler: hiçbiri bulunamadı (agy, claude, codex PATH’te değil)",
      "Botlar: Chromium kurulu değil (bot çalışmaz; kurulum: deploy/node/install.sh)",
      "Bot tarayıcı ilkesi: yok (deploy/node/install.sh yazar)",
  };
  EXPECT_EQ(statusLines(facts), expected);
}

TEST(EntryStatus, PairedNodeWithEverything) {
  StatusFacts facts;
  facts.configPath = "/c/node.json";
  facts.config = configOf(
      R"({"panelUrl":"https://o.example","deviceId":"dev9","token":"t","workRoot":"rel/w",)"
      R"("maxTurns":"4","allowTerminal":1})");
  facts.defaultWorkRoot = "/home/u/velmoran/work";
  facts.clis = {{"claude", "2.0.14", true, std::nullopt}, {"codex", "?", false, std::nullopt}};
  facts.chromium = "/usr/bin/chromium";
  facts.policyFiles = {"/etc/chromium/policies/managed/a.json",
                       "/etc/opt/chrome/policies/managed/b.json"};
  const auto lines = statusLines(facts);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "Eşli: https://o.example · cihaz dev9");
  EXPECT_EQ(lines[2], "Çalışma kökü: rel/w");  // as stored
  EXPECT_EQ(lines[3], "Eşzamanlı tur: 4");
  EXPECT_EQ(lines[4], "Terminal: izinli (panelden kabuk açılabilir)");
  EXPECT_EQ(lines[5], "CLI'ler: claude 2.0.14, codex ? (giriş yok)");
  EXPECT_EQ(lines[6], "Botlar: Chromium hazır · /usr/bin/chromium");
  facts.chromiumExact = false;
  EXPECT_EQ(statusLines(facts)[6], "Botlar: Chromium hazır (farklı revizyon) · /usr/bin/chromium");
  EXPECT_EQ(lines[7],
            "Bot tarayıcı ilkesi: etkin (/etc/chromium/policies/managed/a.json, "
            "/etc/opt/chrome/policies/managed/b.json)");

  facts.config =
      configOf(R"({"panelUrl":"p","deviceId":"d","token":"t","maxTurns":null,"workRoot":null})");
  EXPECT_EQ(statusLines(facts)[2], "Çalışma kökü: /home/u/velmoran/work");
  EXPECT_EQ(statusLines(facts)[3], "Eşzamanlı tur: 2");
  facts.config = configOf(R"({"panelUrl":"p","deviceId":"d","token":"t","maxTurns":7.5})");
  EXPECT_EQ(statusLines(facts)[3], "Eşzamanlı tur: 7.5");
}

TEST(EntryStatus, PolicyFilesAreJsonFilesOnly) {
  TempDir dir;
  dir.write("managed/b.json", "{}");
  dir.write("managed/a.json", "{}");
  dir.write("managed/readme.txt", "");
  std::filesystem::create_directory(dir / "managed/dir.json");
  EXPECT_EQ(chromiumPolicyFiles({(dir / "managed").string(), (dir / "missing").string()}),
            (std::vector<std::string>{(dir / "managed/a.json").string(),
                                      (dir / "managed/b.json").string()}));
}

TEST(EntryStatus, VersionFromOutput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.0.14 (Claude Code)\n", "2.0.14"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"pi v1.2\n", "1.2"},
      {"tool 1.2.3-beta.4+x more", "1.2.3-beta.4"},
      {"v10\n", "v10"},
      {"  \n", "?"},
      {"", "?"},
      {std::string(50, 'x'), std::string(40, 'x')},
  };
  for (const auto& [output, version] : cases)
    EXPECT_EQ(versionFromOutput(output), version) << output;
}

TEST(EntryStatus, CliLine) {
  EXPECT_EQ(cliLine({"claude", "2.0.1", true, std::nullopt}), "claude 2.0.1");
  EXPECT_EQ(cliLine({"agy", "?", false, std::nullopt}), "agy ? (giriş yok)");
}

// A fake CLI on a private search path: found, asked for its version, sign-in read from files.
TEST(EntryStatus, DetectsCliOnTheSearchPath) {
  TempDir dir;
  dir.write("bin/claude", "#!/bin/sh\necho '2.3.4 (Claude Code)'\n");
  dir.write("bin/codex", "#!/bin/sh\nexec /bin/sleep 30\n");
  dir.write("bin/pi", "not executable");
  std::filesystem::permissions(dir / "bin/claude", std::filesystem::perms(0755));
  std::filesystem::permissions(dir / "bin/codex", std::filesystem::perms(0755));
  dir.write("home/.claude/.credentials.json", "{}");

  DetectOptions options;
  options.env = vm::proc::Env{{"PATH", (dir / "bin").string()}};
  options.home = (dir / "home").string();
  options.versionTimeout = std::chrono::milliseconds(300);
  const auto clis = detectClis(options);
  ASSERT_EQ(clis.size(), 2u);
  EXPECT_EQ(cliLine(clis[0]), "claude 2.3.4");
  EXPECT_EQ(cliLine(clis[1]), "codex ? (giriş yok)");  // killed after the time-out
}

TEST(EntryStatus, SignInTable) {
  TempDir dir;
  const std::string home = (dir / "h").string();
  vm::proc::Env none;
  EXPECT_FALSE(isSignedIn("claude", none, home));
  EXPECT_TRUE(isSignedIn("claude", {{"CLAUDE_CODE_OAUTH_TOKEN", "x"}}, home));
  EXPECT_FALSE(isSignedIn("codex", {{"OPENAI_API_KEY", ""}}, home));
  dir.write("h/.codex/auth.json", "");
  EXPECT_FALSE(isSignedIn("codex", none, home));  // empty file
  dir.write("h/.codex/auth.json", "{}");
  EXPECT_TRUE(isSignedIn("codex", none, home));
  dir.write("h/.pi/agent/auth.json", "{}");
  EXPECT_FALSE(isSignedIn("pi", none, home));  // "{}" holds no login
  dir.write("h/.pi/agent/auth.json", "{\"a\":1}");
  EXPECT_TRUE(isSignedIn("pi", none, home));
  std::filesystem::create_directories(dir / "h/.gemini/jetski-standalone-oauth-token");
  EXPECT_TRUE(isSignedIn("agy", none, home));
}

}  // namespace
}  // namespace vm::runner
