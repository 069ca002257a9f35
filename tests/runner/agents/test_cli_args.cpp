#include <gtest/gtest.h>

#include "runner/agents/cli_args.h"

namespace vm::agents {
namespace {

using vm::proc::Platform;
using Args = std::vector<std::string>;

Json baseBody(Json extra = Json::object()) {
  Json body = {{"runId", "r1"}, {"agentId", "ajan"}, {"prompt", "merhaba"},
               {"model", "m1"}, {"timeoutSec", 600}, {"conversationId", nullptr}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

RunBody bodyOf(Json extra = Json::object()) { return readRunBody(baseBody(std::move(extra))); }

const char* const kProtected =
    "Edit(**/.claude/**),Edit(**/.mcp.json),Edit(**/.gemini/**),Edit(**/.codex/**),"
    "Edit(**/.velmoran/**),Edit(**/.github/workflows/**),Edit(**/SKILL.md),Edit(**/.env)";

std::string withWeb(bool denied) {
  return std::string(kProtected) + (denied ? ",WebFetch,WebSearch" : "");
}

TEST(CliArgs, ClaudeGoldenPerLevel) {
  struct Case {
    DeviceLevel level;
    Json extra;
    ClaudeArgOptions options;
    Args expected;
  };
  const std::vector<Case> cases = {
      {DeviceLevel::Read,
       Json::object(),
       {},
       {"-p", "--output-format", "stream-json", "--verbose", "--model", "m1", "--strict-mcp-config",
        "--permission-mode", "default", "--allowedTools", "mcp__office", "--setting-sources",
        "user", "--disallowedTools", withWeb(true)}},
      {DeviceLevel::Approve,
       Json{{"conversationId", "c1"}, {"kind", "decision"}, {"web", true}},
       {DeviceLevel::Approve, "/t/mcp.json", std::nullopt, "/t/settings.json"},
       {"-p",
        "--output-format",
        "stream-json",
        "--verbose",
        "--model",
        "m1",
        "--resume",
        "c1",
        "--mcp-config",
        "/t/mcp.json",
        "--strict-mcp-config",
        "--permission-mode",
        "acceptEdits",
        "--allowedTools",
        "mcp__office",
        "--setting-sources",
        "user",
        "--max-turns",
        "1",
        "--disallowedTools",
        withWeb(false),
        "--settings",
        "/t/settings.json"}},
      {DeviceLevel::Auto,
       Json{{"web", true}, {"cliWeb", false}},
       {DeviceLevel::Auto, std::nullopt, "{\"a\":1}", std::nullopt},
       {"-p", "--output-format", "stream-json", "--verbose", "--model", "m1", "--strict-mcp-config",
        "--permission-mode", "acceptEdits", "--allowedTools", "mcp__office,Bash",
        "--setting-sources", "user", "--disallowedTools", withWeb(true), "--agents", "{\"a\":1}"}},
  };
  for (const auto& c : cases) {
    auto options = c.options;
    options.level = c.level;
    EXPECT_EQ(buildClaudeArgs(bodyOf(c.extra), options), c.expected) << c.extra.dump();
  }
}

TEST(CliArgs, CodexGoldenPerLevel) {
  const Args head = {"exec", "--json", "--model", "m1"};
  const Args tail = {"-c", "approval_policy=\"never\"", "--skip-git-repo-check", "-C", "/w/ajan"};
  auto join = [](std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    DeviceLevel level;
    Json extra;
    bool office;
    std::optional<std::string> notify;
    Args expected;
  };
  const std::vector<Case> cases = {
      {DeviceLevel::Read, Json::object(), false, std::nullopt,
       join({head, {"--sandbox", "read-only"}, tail, {"-"}})},
      {DeviceLevel::Approve, Json{{"effort", "high"}, {"web", true}}, false, std::nullopt,
       join({head,
             {"--sandbox", "workspace-write"},
             tail,
             {"-c", "model_reasoning_effort=\"high\"", "-c", "web_search=\"live\"", "-c",
              "tools.web_search=true", "-"}})},
      {DeviceLevel::Auto,
       Json{{"mcpUrl", "http://o/mcp"},
            {"mcpToken", "tok"},
            {"conversationId", "th1"},
            {"kind", "decision"},
            {"cliWeb", true}},
       true, "notify=[\"/n\",\"hook\",\"/c.json\"]",
       join({head,
             {"--sandbox", "workspace-write", "-c", "sandbox_workspace_write.network_access=true"},
             tail,
             {"-c", "mcp_servers.office.url=\"http://o/mcp\"", "-c",
              "mcp_servers.office.bearer_token_env_var=\"VELMORAN_OFFICE_MCP_TOKEN\"", "-c",
              "notify=[\"/n\",\"hook\",\"/c.json\"]", "resume", "th1", "-"}})},
  };
  for (const auto& c : cases) {
    CodexArgOptions options{c.level, "/w/ajan", c.office, c.notify};
    EXPECT_EQ(buildCodexArgs(bodyOf(c.extra), options), c.expected) << c.extra.dump();
  }
  // A model listing is exactly that, whatever else the body says.
  EXPECT_EQ(buildCodexArgs(bodyOf({{"listModels", true}, {"conversationId", "-x"}, {"web", true}}),
                           {DeviceLevel::Auto, "/w", true, "notify=[]"}),
            (Args{"debug", "models"}));
}

TEST(CliArgs, PiGoldenPerLevel) {
  const Args head = {"-p",           "--mode",
                     "json",         "--no-extensions",
                     "--no-skills",  "--no-prompt-templates",
                     "--no-themes",  "--session-dir",
                     "/w/.pi-oturum"};
  auto with = [&](Args rest) {
    Args out = head;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  struct Case {
    DeviceLevel level;
    Json extra;
    std::optional<std::string> bridge;
    Args expected;
  };
  const std::vector<Case> cases = {
      {DeviceLevel::Read, Json::object(), std::nullopt,
       with({"--model", "m1", "--exclude-tools", "edit,write,bash,powershell"})},
      {DeviceLevel::Approve,
       Json{{"model", "varsayilan"}, {"conversationId", "s1"}, {"effort", "low"}},
       "/t/ofis-kopru.ts",
       with({"--session", "s1", "--thinking", "low", "-e", "/t/ofis-kopru.ts", "--exclude-tools",
             "bash,powershell"})},
      {DeviceLevel::Auto, Json::object(), std::nullopt, with({"--model", "m1"})},
      {DeviceLevel::Auto, Json{{"kind", "decision"}}, "/t/b.ts",
       with({"--model", "m1", "--no-tools"})},
  };
  for (const auto& c : cases) {
    PiArgOptions options{c.level, c.bridge, "/w/.pi-oturum"};
    EXPECT_EQ(buildPiArgs(bodyOf(c.extra), options), c.expected) << c.extra.dump();
  }
}

TEST(CliArgs, AgyGoldenAndPromptLimits) {
  EXPECT_EQ(buildAgyArgs(bodyOf(), Platform::linux),
            (Args{"--output-format", "stream-json", "--model", "m1", "--print-timeout", "570s",
                  "--dangerously-skip-permissions", "-p=merhaba"}));
  EXPECT_EQ(buildAgyArgs(bodyOf({{"timeoutSec", 45},
                                 {"effort", "medium"},
                                 {"conversationId", "k1"},
                                 {"agentProfile", "is_uzman"}}),
                         Platform::win32),
            (Args{"--output-format", "stream-json", "--model", "m1", "--print-timeout", "30s",
                  "--dangerously-skip-permissions", "--effort", "medium", "--conversation", "k1",
                  "--agent", "is_uzman", "-p=merhaba"}));

  auto refusal = [](const RunBody& body, Platform platform) -> std::string {
    try {
      buildAgyArgs(body, platform);
    } catch (const TurnSetupError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(refusal(bodyOf({{"prompt", std::string(122880, 'a')}}), Platform::linux), "");
  EXPECT_EQ(refusal(bodyOf({{"prompt", std::string(122881, 'a')}}), Platform::win32),
            "Prompt cok buyuk: 122881 bayt > 122880 (Linux MAX_ARG_STRLEN siniri).");
  // 30001 UTF-16 units in 60002 bytes: only Windows refuses.
  std::string wide;
  for (int i = 0; i < 30001; ++i) wide += "\xC3\xA7";
  EXPECT_EQ(refusal(bodyOf({{"prompt", wide}}), Platform::linux), "");
  EXPECT_EQ(refusal(bodyOf({{"prompt", wide}}), Platform::win32),
            "Prompt Windows komut satırına sığmıyor: 30001 karakter > 30000 (agy promptu argv'den "
            "alır).");
}

TEST(CliArgs, TimeLimitsAndFlagLikeValues) {
  auto failure = [](const Json& extra) -> std::string {
    const RunBody body = bodyOf(extra);
    std::string first;
    for (int cli = 0; cli < 4; ++cli) {
      std::string what;
      try {
        if (cli == 0) buildAgyArgs(body, Platform::linux);
        if (cli == 1) buildClaudeArgs(body, {});
        if (cli == 2) buildCodexArgs(body, {});
        if (cli == 3) buildPiArgs(body, {});
      } catch (const std::exception& e) {
        what = e.what();
      }
      if (cli == 0) first = what;
      EXPECT_EQ(what, first) << "every builder agrees: " << extra.dump();
    }
    return first;
  };
  EXPECT_EQ(failure({{"timeoutSec", 2400}}), "");
  EXPECT_EQ(failure({{"timeoutSec", 2401}}), "Süre 1..2400 saniye aralığında olmalı: 2401");
  EXPECT_EQ(failure({{"timeoutSec", 0}}), "Süre 1..2400 saniye aralığında olmalı: 0");
  EXPECT_EQ(failure({{"conversationId", "--dangerously-bypass-approvals-and-sandbox"}}),
            "conversationId \"-\" ile başlayamaz (CLI bayrağı sanılır)");
  EXPECT_EQ(failure({{"model", "-c"}}), "model \"-\" ile başlayamaz (CLI bayrağı sanılır)");
  EXPECT_EQ(failure({{"conversationId", "a-b"}, {"model", "gpt-5"}}), "");
}

TEST(CliArgs, BodyReadingAndSmallBuilders) {
  const RunBody body = bodyOf({{"mcpUrl", "http://o/x"}});
  EXPECT_FALSE(body.hasOffice());  // one of the pair is not an endpoint
  EXPECT_EQ(body.cliName(), "agy");
  EXPECT_TRUE(bodyOf({{"mcpUrl", "u"}, {"mcpToken", "t"}}).hasOffice());
  EXPECT_TRUE(bodyOf({{"web", true}}).cliWebAllowed());
  EXPECT_FALSE(bodyOf({{"web", true}, {"cliWeb", false}}).cliWebAllowed());
  EXPECT_TRUE(claudeEffortEnv("low").empty());
  EXPECT_TRUE(claudeEffortEnv("medium").empty());
  EXPECT_EQ(claudeEffortEnv("high"), (vm::proc::Env{{"MAX_THINKING_TOKENS", "31999"}}));
  EXPECT_EQ(claudeMcpConfig("http://o/mcp", "tok"),
            "{\n  \"mcpServers\": {\n    \"office\": {\n      \"type\": \"http\",\n      \"url\": "
            "\"http://o/mcp\",\n      \"headers\": {\n        \"Authorization\": \"Bearer tok\"\n"
            "      }\n    }\n  }\n}\n");
  EXPECT_EQ(agyLevelDeny(DeviceLevel::Read).size(), 4u);
  EXPECT_EQ(agyLevelDeny(DeviceLevel::Approve), (std::vector<std::string>{"run_command"}));
  EXPECT_TRUE(agyLevelDeny(DeviceLevel::Auto).empty());
}

}  // namespace
}  // namespace vm::agents
