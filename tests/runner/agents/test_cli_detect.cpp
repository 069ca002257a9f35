#include <gtest/gtest.h>

#include <chrono>

#include "runner/agents/cli_detect.h"
#include "support/fakes/agents/fake_cli.h"

namespace vm::agents {
namespace {

using vm::proc::Platform;
using vm::test::TempDir;
using vm::test::writeFakeCli;

TEST(CliDetect, VersionFromOutput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude 2.1.0 (Claude Code)\n", "2.1.0"},
      {"agy 1.0.3-beta.2\n", "1.0.3-beta.2"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"pi v1.2\n", "1.2"},
      {"tool 1.2.3-beta.4+x more", "1.2.3-beta.4"},
      {"v10\n", "v10"},
      {"  \n", "?"},
      {"", "?"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"\xff\xfe no version", "\xEF\xBF\xBD\xEF\xBF\xBD no version"},
  };
  for (const auto& [output, version] : cases)
    EXPECT_EQ(versionFromOutput(output), version) << output;
}

TEST(CliDetect, SearchEnvironment) {
  const vm::proc::Env env = {{"PATH", "/a::/b"}, {"X", "1"}};
  EXPECT_EQ(cliSearchEnv(env, "/h", Platform::linux).at("PATH"),
            "/a:/b:/h/.local/bin:/usr/local/bin:/opt/homebrew/bin:/h/.npm-global/bin:/h/.bun/bin");
  EXPECT_EQ(cliSearchEnv(env, "/h", Platform::linux).at("X"), "1");
  EXPECT_EQ(cliSearchEnv(env, "/h", Platform::win32), env);
  EXPECT_EQ(cliSearchEnv({}, "/h", Platform::darwin).at("PATH"),
            "/h/.local/bin:/usr/local/bin:/opt/homebrew/bin:/h/.npm-global/bin:/h/.bun/bin");
}

TEST(CliDetect, SignInTable) {
  TempDir dir;
  const std::string home = (dir / "h").string();
  const vm::proc::Env none;
  EXPECT_FALSE(isSignedIn("claude", none, home));
  EXPECT_TRUE(isSignedIn("claude", {{"CLAUDE_CODE_OAUTH_TOKEN", "x"}}, home));
  EXPECT_TRUE(isSignedIn("claude", {{"ANTHROPIC_API_KEY", "x"}}, home));
  dir.write("h/.claude/.credentials.json", "");
  EXPECT_FALSE(isSignedIn("claude", none, home));  // empty
  dir.write("cfg/.credentials.json", "{}");
  EXPECT_TRUE(isSignedIn("claude", {{"CLAUDE_CONFIG_DIR", (dir / "cfg").string()}}, home));
  dir.write("h/.claude.json", "{}");
  EXPECT_FALSE(isSignedIn("claude", none, home, Platform::linux));
  EXPECT_TRUE(isSignedIn("claude", none, home, Platform::darwin));

  EXPECT_FALSE(isSignedIn("codex", {{"OPENAI_API_KEY", ""}}, home));
  EXPECT_TRUE(isSignedIn("codex", {{"OPENAI_API_KEY", "k"}}, home));
  dir.write("h/.codex/auth.json", "");
  EXPECT_FALSE(isSignedIn("codex", none, home));
  dir.write("h/.codex/auth.json", "{}");
  EXPECT_TRUE(isSignedIn("codex", none, home));

  dir.write("h/.pi/agent/auth.json", "{}");
  EXPECT_FALSE(isSignedIn("pi", none, home));  // 2 bytes hold no login
  dir.write("h/.pi/agent/auth.json", "{ }");
  EXPECT_TRUE(isSignedIn("pi", none, home));
  std::filesystem::create_directories(dir / "p/auth.json");
  EXPECT_FALSE(isSignedIn("pi", {{"PI_CODING_AGENT_DIR", (dir / "p").string()}}, home));
  EXPECT_TRUE(isSignedIn("pi", {{"GEMINI_API_KEY", "g"}}, (dir / "nowhere").string()));

  EXPECT_FALSE(isSignedIn("agy", none, home));
  std::filesystem::create_directories(dir / "h/.gemini/jetski-standalone-oauth-token");
  EXPECT_TRUE(isSignedIn("agy", none, home));  // a folder counts
  EXPECT_FALSE(isSignedIn("unknown", none, home));
}

TEST(CliDetect, CodexModelList) {
  EXPECT_EQ(parseCodexModels(
                "warning: x\n{\"models\":[{\"slug\":\"b\",\"visibility\":\"list\",\"priority\":5},"
                "{\"slug\":\"hidden\",\"visibility\":\"hide\",\"priority\":0},"
                "{\"slug\":\"late\",\"visibility\":\"list\"},"
                "{\"slug\":\"a\",\"visibility\":\"list\",\"priority\":1},"
                "{\"slug\":7,\"visibility\":\"list\"},"
                "{\"slug\":\"c\",\"visibility\":\"list\",\"priority\":5}]}\n"),
            (std::vector<std::string>{"a", "b", "c", "late"}));
  EXPECT_TRUE(parseCodexModels("no json").empty());
  EXPECT_TRUE(
      parseCodexModels("{\"models\":[{\"slug\":\"a\",\"visibility\":\"list\"}]} x").empty());
  EXPECT_TRUE(parseCodexModels("{\"models\":{}}").empty());
}

TEST(CliDetect, ReportableModelIds) {
  for (const char* good : {"gpt-5", "o3", "a", "gpt-5.1-codex_max"})
    EXPECT_TRUE(isReportableModelId(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", ".x", "GPT-5", "a b", "a/b", std::string(81, 'a')})
    EXPECT_FALSE(isReportableModelId(bad)) << bad;
  EXPECT_TRUE(isReportableModelId(std::string(80, 'a')));
}

DetectOptions fastOptions(const TempDir& dir) {
  DetectOptions options;
  options.env = vm::proc::Env{{"PATH", (dir / "bin").string()}};
  options.home = (dir / "home").string();
  options.versionTimeout = std::chrono::milliseconds(400);
  options.modelsTimeout = std::chrono::milliseconds(400);
  options.killGrace = std::chrono::milliseconds(300);
  return options;
}

// Fake CLIs on a private search path: versions, sign-in, claude's aliases and codex's list with
// the ids the office would refuse left out.
TEST(CliDetect, DetectsFakeClis) {
  TempDir dir;
  writeFakeCli(dir, "claude", "echo '2.3.4 (Claude Code)'\n");
  std::string models = "{\"models\":[";
  for (int i = 0; i < 70; ++i) {
    models += "{\"slug\":\"m" + std::to_string(i) +
              "\",\"visibility\":\"list\",\"priority\":" + std::to_string(i) + "},";
  }
  models += "{\"slug\":\"Bad Id\",\"visibility\":\"list\",\"priority\":-1}]}";
  writeFakeCli(dir, "codex",
               "if [ \"$1\" = debug ] && [ \"$2\" = models ]; then echo 'noise' >&2; echo '" +
                   models + "'; exit 0; fi\necho 'codex-cli 0.50.1'\n");
  dir.write("bin/pi", "not executable");
  dir.write("home/.codex/auth.json", "{}");

  const auto clis = detectClis(fastOptions(dir));
  ASSERT_EQ(clis.size(), 2u);
  EXPECT_EQ(clis[0].name, "claude");
  EXPECT_EQ(clis[0].version, "2.3.4");
  EXPECT_FALSE(clis[0].signedIn);
  EXPECT_EQ(clis[0].models, (std::vector<std::string>{"opus", "sonnet", "haiku"}));
  EXPECT_EQ(clis[1].name, "codex");
  EXPECT_EQ(clis[1].version, "0.50.1");
  EXPECT_TRUE(clis[1].signedIn);
  ASSERT_TRUE(clis[1].models);
  ASSERT_EQ(clis[1].models->size(), 64u);
  EXPECT_EQ(clis[1].models->front(), "m0");
  EXPECT_EQ(clis[1].models->back(), "m63");
}

// Probes that hang, flood or leave a grandchild holding their pipes still end, bounded, and
// a codex that is not signed in is never asked for models.
TEST(CliDetect, MisbehavingProbesAreBounded) {
  TempDir dir;
  writeFakeCli(dir, "agy", "exec sleep 30\n");
  writeFakeCli(dir, "claude", "yes 1.2.3 | head -c 50000000\n");
  writeFakeCli(dir, "codex",
               "if [ \"$1\" = debug ]; then touch \"$HOME/asked\"; fi\n"
               "setsid sleep 3 &\necho 0.1.0\n");
  writeFakeCli(dir, "pi", "printf '\\377'; exec sleep 30\n");
  auto options = fastOptions(dir);
  (*options.env)["HOME"] = (dir / "home").string();
  (*options.env)["PATH"] += ":/usr/bin:/bin";  // every name is faked first on the path
  options.versionOutputCap = 1024;

  const auto started = std::chrono::steady_clock::now();
  const auto clis = detectClis(options);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_EQ(clis.size(), 4u);
  EXPECT_EQ(clis[0].version, "?");
  EXPECT_EQ(clis[1].version, "1.2.3");
  EXPECT_EQ(clis[2].version, "0.1.0");
  EXPECT_FALSE(clis[2].models);
  EXPECT_FALSE(std::filesystem::exists(dir / "home/asked"));
  EXPECT_EQ(clis[3].version, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vm::agents
