#include <gtest/gtest.h>

#include "runner/status.h"
#include "support/temp_dir.h"

namespace vm::runner {
namespace {

using vm::test::TempDir;

NodeConfig configOf(const std::string& text) { return NodeConfig{*vm::json::parse(text)}; }

TEST(EntryStatus, UnpairedNodeWithNothingInstalled) {
  StatusFacts facts;
  facts.configPath = "/home/u/.config/velmoran/node.json";
  facts.defaultWorkRoot = "/home/u/velmoran/work";
  facts.chromiumSearch = "/home/u/.cache/ms-playwright/chromium-1200/chrome-linux64/chrome";
  const std::vector<std::string> expected = {
      "Ayar dosyası: /home/u/.config/velmoran/node.json",
      "Eşli değil (velmoran-node pair --url … --code …)",
      "Çalışma kökü: /home/u/velmoran/work",
      "Eşzamanlı tur: 2",
      "Terminal: kapalı (run --allow-terminal ya da ayar dosyasında allowTerminal: true)",
      "CLI'ler: hiçbiri bulunamadı (agy, claude, codex PATH’te değil)",
      "Botlar: Chromium kurulu değil (bot çalışmaz; aranan: "
      "/home/u/.cache/ms-playwright/chromium-1200/chrome-linux64/chrome; kurulum: npx "
      "playwright-core install chromium, ya da Debian'ın chromium paketini oraya scripts/install "
      "bağlar)",
      "Bot tarayıcı ilkesi: yok (isteğe bağlı: /etc/chromium/policies/managed/velmoran-bots.json; "
      "süzgeç ve vekil yine etkin)",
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
  // Without a sandbox bots do not run, whatever Chromium there is.
  facts.sandboxProblem = "bot korumalı alanı kurulamıyor: bwrap (bubblewrap) bulunamadı";
  EXPECT_EQ(statusLines(facts)[6],
            "Botlar: çalışmaz · bot korumalı alanı kurulamıyor: bwrap (bubblewrap) bulunamadı");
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

TEST(EntryStatus, CliLine) {
  EXPECT_EQ(agents::cliLine({"claude", "2.0.1", true, std::nullopt}), "claude 2.0.1");
  EXPECT_EQ(agents::cliLine({"agy", "?", false, std::nullopt}), "agy ? (giriş yok)");
}

}  // namespace
}  // namespace vm::runner
