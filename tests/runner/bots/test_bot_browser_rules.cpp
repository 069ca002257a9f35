// The pure parts of the bot browser: Chromium discovery, policy files, private addresses and
// the relay's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runner/bots/chromium.h"
#include "runner/bots/private_address.h"
#include "runner/bots/protocol_checks.h"
#include "support/temp_dir.h"

namespace vm::bots {
namespace {

namespace fs = std::filesystem;
using vm::proc::Platform;

void touch(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(BotChromium, BrowsersPathByPlatform) {
  EXPECT_EQ(defaultBrowsersPath({{"PLAYWRIGHT_BROWSERS_PATH", "/b"}}, Platform::linux, "/h"), "/b");
  EXPECT_EQ(defaultBrowsersPath({{"PLAYWRIGHT_BROWSERS_PATH", "0"}}, Platform::linux, "/h"),
            "/h/.cache/ms-playwright");
  EXPECT_EQ(defaultBrowsersPath({{"XDG_CACHE_HOME", "/x"}}, Platform::linux, "/h"),
            "/x/ms-playwright");
  EXPECT_EQ(defaultBrowsersPath({}, Platform::darwin, "/h"), "/h/Library/Caches/ms-playwright");
  EXPECT_EQ(defaultBrowsersPath({{"LOCALAPPDATA", "C:/L"}}, Platform::win32, "/h"),
            "C:/L/ms-playwright");
}

TEST(BotChromium, ExpectedRevisionFirstThenHighest) {
  vm::test::TempDir dir;
  const fs::path pw = dir.path() / "app/node_modules/playwright-core";
  touch(pw / "package.json", "{}");
  touch(
      pw / "browsers.json",
      R"({"browsers":[{"name":"firefox","revision":"9"},{"name":"chromium","revision":"1100"}]})");
  const fs::path cache = dir.path() / "cache";
  fs::create_directories(cache / "chromium-1200");
  fs::create_directories(cache / "chromium-1100");
  fs::create_directories(cache / "chromium-abc");

  auto found = playwrightCoreDir((dir.path() / "app/runner").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(*found), pw);
  EXPECT_EQ(expectedRevision(found), "1100");

  EXPECT_FALSE(findChromium(cache.string(), found, Platform::linux));
  touch(cache / "chromium-1200/chrome-linux/chrome");
  auto fallback = findChromium(cache.string(), found, Platform::linux);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->match, "fallback");
  EXPECT_EQ(fs::path(fallback->executablePath), cache / "chromium-1200/chrome-linux/chrome");

  touch(cache / "chromium-1100/chrome-linux64/chrome");
  auto exact = findChromium(cache.string(), found, Platform::linux);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->match, "exact");
  EXPECT_EQ(fs::path(exact->executablePath), cache / "chromium-1100/chrome-linux64/chrome");

  EXPECT_FALSE(findChromium((dir.path() / "none").string(), std::nullopt, Platform::linux));
}

TEST(BotChromium, PolicyFilesOnlyOnLinux) {
  vm::test::TempDir dir;
  const std::string present = (dir.path() / "a.json").string();
  touch(present);
  const std::vector<std::string> files{present, (dir.path() / "b.json").string()};
  EXPECT_EQ(chromiumPolicyFiles(Platform::linux, files), std::vector<std::string>{present});
  EXPECT_TRUE(chromiumPolicyFiles(Platform::win32, files).empty());
}

TEST(BotPrivateAddress, Ranges) {
  for (const char* blocked : {"10.0.0.5",
                              "127.0.0.1",
                              "0.0.0.0",
                              "100.64.0.1",
                              "169.254.1.1",
                              "172.16.0.1",
                              "172.31.255.255",
                              "192.0.0.8",
                              "192.168.1.1",
                              "198.18.0.1",
                              "224.0.0.1",
                              "255.255.255.255",
                              "::",
                              "::1",
                              "[::1]",
                              "fc00::1",
                              "fd12::1",
                              "fe80::1",
                              "fec0::1",
                              "feff::1",
                              "ff02::1",
                              "64:ff9b::a00:1",
                              "::ffff:192.168.1.1",
                              "::ffff:7f00:1",
                              "[::ffff:7f00:1]",
                              "::7f00:1",
                              "::8.8.8.8",
                              "2002:c0a8:101::1",
                              "::ffff:0:a00:1",
                              "not-an-ip",
                              ""}) {
    EXPECT_TRUE(isPrivateAddress(blocked)) << blocked;
  }
  for (const char* open : {"8.8.8.8", "93.184.216.34", "172.32.0.1", "2606:4700::1111",
                           "::ffff:8.8.8.8", "2001:db8::1"}) {
    EXPECT_FALSE(isPrivateAddress(open)) << open;
  }
}

TEST(BotRelayChecks, ClientMessages) {
  struct Case {
    const char* frame;
    const char* reason;  // nullptr: admitted
  };
  const Case cases[] = {
      {"nope", "bozuk ileti"},
      {"[1]", "bozuk ileti"},
      {R"({"id":1,"method":5})", "bozuk ileti"},
      {R"({"id":7,"method":"newCDPSession"})", "newCDPSession: CDP oturumu kapalı"},
      {R"({"id":1,"method":"connectOverCDP"})", "connectOverCDP: başka tarayıcıya bağlanma kapalı"},
      {R"({"id":1,"method":"tracingStart","params":{}})", "tracingStart: tarayıcı izi kapalı"},
      {R"({"id":1,"method":"newContext","params":{"recordHar":{}}})",
       "newContext: düğüm diskine kayıt kapalı"},
      {R"({"id":1,"method":"screencastStart","params":{"record":true,"sendFrames":false}})",
       "screencastStart: düğüm diskine kayıt kapalı"},
      {R"({"id":1,"method":"screencastStart","params":{"record":false,"sendFrames":true}})",
       nullptr},
      {R"({"id":1,"method":"newContext","params":{"recordVideo":{},"proxy":{}}})",
       "newContext: bağlam başına vekil kapalı"},
      {R"({"id":1,"method":"setInputFiles","params":{"localPaths":["/etc/passwd"]}})",
       "setInputFiles: düğümdeki dosya yolları kapalı; içerik ver"},
      {R"({"id":1,"method":"anything","params":{"x":[{"localDirectory":"/"}]}})",
       "anything: düğümdeki dosya yolları kapalı; içerik ver"},
      {R"({"id":1,"method":"goto","params":{"url":"about:blank"}})", nullptr},
      {R"({"id":1,"method":"goto","params":{"url":"data:text/html,hi"}})", nullptr},
      {R"({"id":1,"method":"goto","params":{"url":"https://example.com"}})", nullptr},
      {R"({"id":1,"method":"goto","params":{"url":" FILE:///etc/passwd"}})",
       "goto: yalnız http(s) adresleri (ve about:blank); file:// ve tarayıcı iç sayfaları kapalı"},
      {R"({"id":1,"method":"goto","params":{"url":"chrome://settings"}})",
       "goto: yalnız http(s) adresleri (ve about:blank); file:// ve tarayıcı iç sayfaları kapalı"},
      {R"({"id":1,"method":"addScriptTag","params":{"url":"data:text/javascript,1"}})",
       "addScriptTag: yalnız http(s) adresleri; file:// ve tarayıcı iç sayfaları kapalı"},
      {R"({"id":1,"method":"continue","params":{"url":7}})",
       "continue: yalnız http(s) adresleri; file:// ve tarayıcı iç sayfaları kapalı"},
      {R"({"id":1,"method":"click","params":"odd"})", nullptr},
  };
  for (const auto& c : cases) {
    auto reason = checkProtocolMessage(c.frame);
    if (c.reason) {
      EXPECT_EQ(reason.value_or("<admitted>"), c.reason) << c.frame;
    } else {
      EXPECT_FALSE(reason) << c.frame << " -> " << *reason;
    }
  }
}

TEST(BotRelayChecks, ServerMessages) {
  EXPECT_EQ(
      checkServerMessage(R"({"method":"navigated","params":{"url":"view-source:https://a"}})"),
      "yasak adrese gezinme (view-source:)");
  EXPECT_EQ(
      checkServerMessage(
          R"({"method":"__create__","params":{"type":"Frame","initializer":{"url":"File:///x"}}})"),
      "yasak adrese gezinme (File:)");
  EXPECT_FALSE(checkServerMessage(R"({"method":"navigated","params":{"url":"https://a/file:x"}})"));
  EXPECT_FALSE(checkServerMessage(R"({"method":"console","params":{"text":"file:///x"}})"));
  EXPECT_FALSE(checkServerMessage("not json file:"));
}

}  // namespace
}  // namespace vm::bots
