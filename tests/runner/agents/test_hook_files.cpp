#include <gtest/gtest.h>

#include <string>

#include "runner/agents/hook_files.h"

namespace vm::agents {
namespace {

using rules::HookRule;
using rules::NodeRunHooks;
using rules::builtinHookRules;
using rules::kSuppressionDirectiveSource;

using vm::proc::Platform;

TEST(HookFiles, ConfigurationHoldsTheRulesThatCanApply) {
  const Json standard = Json::parse(buildCliHookScript(std::nullopt));
  std::vector<std::string> keys;
  for (auto it = standard.begin(); it != standard.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"defaultPhase", "dryRun", "rules", "suppressionSrc",
                                            "protectedBasenames", "protectedSegments"}));
  EXPECT_EQ(standard["defaultPhase"], "pre");
  EXPECT_EQ(standard["protectedBasenames"].size(), 24u);
  EXPECT_EQ(standard["protectedSegments"].size(), 4u);
  EXPECT_EQ(standard["suppressionSrc"], kSuppressionDirectiveSource);
  ASSERT_EQ(standard["rules"].size(), 3u);  // console.log is a strict rule
  EXPECT_EQ(
      json::dump(standard["rules"][0]["conditions"]),
      R"js([{"field":"command","operator":"regex_match","pattern":"rm\\s+-[a-z]*r[a-z]*f\\s+(?:/|~|\\.\\.)"}])js");

  NodeRunHooks hooks;
  hooks.profile = "strict";
  hooks.dryRun = true;
  hooks.enabledPacks = {"nextjs-perf"};
  HookRule off = builtinHookRules()[1];
  off.enabled = false;
  HookRule broken = builtinHookRules()[0];
  broken.id = "broken";
  broken.conditions[0].pattern = "(?<=a+)b";  // the engine cannot run it
  hooks.rules = {off, broken};
  const Json strict = Json::parse(buildCliHookScript(hooks, "notify", true));
  std::vector<std::string> ids;
  for (const auto& r : strict["rules"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin-rm-rf", "builtin-secret-write",
                                           "builtin-console-log", "domain-next-node-in-client",
                                           "domain-next-raw-img", "domain-next-barrel-wildcard"}));
  EXPECT_EQ(strict["defaultPhase"], "notify");
  EXPECT_EQ(strict["dryRun"], true);
  EXPECT_EQ(strict["protectedConfig"], true);
}

TEST(HookFiles, CommandsAreQuotedForTheirShell) {
  EXPECT_EQ(formatHookCommand("/opt/v/velmoran-node", "/tmp/it's $HOME/dazavar-pre.json",
                              Platform::linux),
            R"('/opt/v/velmoran-node' hook '/tmp/it'\''s $HOME/dazavar-pre.json')");
  EXPECT_EQ(formatHookCommand(R"(C:\V\velmoran-node.exe)", R"(C:\T\a"b\x.json)", Platform::win32),
            R"("C:\V\velmoran-node.exe" hook "C:\T\a\"b\x.json")");
  EXPECT_EQ(hookCommand("/v/node", "/h/a\"$`\\b/p.json", Platform::linux),
            R"("/v/node" hook "/h/a\"\$\`\\b/p.json")");
  EXPECT_EQ(hookCommand(R"(C:\v\n.exe)", R"(C:\h\p.json)", Platform::win32),
            R"("C:\v\n.exe" hook "C:\h\p.json")");
  EXPECT_EQ(denyHookCommand("/v/$x", Platform::darwin), R"("/v/\$x" deny-hook)");
}

TEST(HookFiles, SettingsAndNotifyTexts) {
  EXPECT_EQ(
      buildClaudeHookSettings("PRE", "POST"),
      R"({"hooks":{"PreToolUse":[{"matcher":".*","hooks":[{"type":"command","command":"PRE","timeout":5}]}],)"
      R"("PostToolUse":[{"matcher":".*","hooks":[{"type":"command","command":"POST","timeout":5}]}]}})");
  EXPECT_EQ(json::dump(buildAgyDazavarEntries("A", "B")["PostToolUse"][0]["hooks"][0]["command"]),
            "\"B\"");
  EXPECT_EQ(buildCodexNotifyConfig("/v/velmoran-node", "/t/x\"y.json"),
            R"(notify=["/v/velmoran-node","hook","/t/x\"y.json"])");
}

}  // namespace
}  // namespace vm::agents
