#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runner/rules/rules.h"

namespace vm::rules {
namespace {

const char* kRmRfMessage =
    "Kök, ev dizini veya üst klasörlere toplu `rm -rf` komutu güvenlik nedeniyle engellendi.";

TEST(SafeRegex, RefusalsInOrderOfTheChecks) {
  const std::string tooLong(301, 'a');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "desen boş olamaz"},
      {" \t ", "desen boş olamaz"},
      {tooLong, "desen en fazla 300 karakter olabilir"},
      {"(a)\\1", "geri referans (\\1..\\9) güvenli olmadığı için desteklenmiyor"},
      {"(a+)+$", "desen üstel geri izleme (ReDoS) riski taşıyor"},
      {"(a|aa)*b", "desen üstel geri izleme (ReDoS) riski taşıyor"},
      {"(\\d*x)+", "desen üstel geri izleme (ReDoS) riski taşıyor"},
      {"\\w+){2}", "desen üstel geri izleme (ReDoS) riski taşıyor"},
      {"a{2}*", "desen üstel geri izleme (ReDoS) riski taşıyor"},
  };
  for (const auto& [pattern, reason] : refused) {
    EXPECT_EQ(validateSafeRegex(pattern).value_or("(kabul)"), reason) << pattern;
  }
  // The engine refuses what JavaScript would refuse, and variable-length look-behind.
  for (const char* pattern : {"[a", "(?<=a+)b", "a)", "(?<n>a)(?<n>b)"}) {
    EXPECT_EQ(validateSafeRegex(pattern).value_or("").rfind("geçersiz regex: ", 0), 0u) << pattern;
  }
  for (const std::string& pattern :
       {std::string(300, 'a'), std::string("(?<=ab)c"), std::string("a+?b(?=c)"),
        std::string("\\bconsole\\.log\\(")}) {
    EXPECT_EQ(validateSafeRegex(pattern), std::nullopt) << pattern;
  }
}

TEST(RuleRecords, RunHooksValidateWithFirstProblem) {
  auto parse = [](const std::string& text) {
    return nodeRunHooksSchema().parse(Json::parse(text));
  };
  const auto empty = parse("{}");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(json::dump(empty.value), R"({"profile":"standard","dryRun":false})");

  const std::string good =
      R"({"id":"no-curl","name":"  Curl yok  ","event":"bash","conditions":[{"field":"command","operator":"contains","pattern":"curl"}],"message":" curl yasak ","source":"db","updatedAt":"2025"})";
  const auto ok =
      parse(R"({"profile":"strict","enabledPacks":["nextjs-perf"],"rules":[)" + good + "]}");
  ASSERT_TRUE(ok.ok) << ok.problem;
  const NodeRunHooks hooks = nodeRunHooksFromJson(ok.value);
  ASSERT_EQ(hooks.rules.size(), 1u);
  EXPECT_EQ(hooks.rules[0].name, "Curl yok");
  EXPECT_EQ(hooks.rules[0].message, "curl yasak");
  EXPECT_EQ(hooks.rules[0].action, "warn");
  EXPECT_EQ(hooks.rules[0].minProfile, "standard");
  EXPECT_EQ(hooks.profile, "strict");
  EXPECT_EQ(nodeRunHooksSchema().parse(toJson(hooks)).value, ok.value);

  std::string tenConditions, elevenConditions;
  for (int i = 0; i < 11; ++i) {
    (i < 10 ? tenConditions : elevenConditions) +=
        std::string(i ? "," : "") + R"({"field":"tool","operator":"contains","pattern":"x"})";
  }
  elevenConditions = tenConditions + elevenConditions;
  auto ruleWith = [](const std::string& conditions, const std::string& id = "rule-x") {
    return R"({"rules":[{"id":")" + id + R"(","name":"ad","event":"bash","conditions":[)" +
           conditions + R"(],"message":"mesaj"}]})";
  };
  EXPECT_TRUE(parse(ruleWith(tenConditions)).ok);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"profil":"strict"})", "profil"},
      {R"({"enabledPacks":["bilinmeyen"]})", "enabledPacks[0]"},
      {ruleWith(elevenConditions), "conditions"},
      {ruleWith(R"({"field":"command","operator":"contains","pattern":"x"})", "A"),
       "kural kimliği küçük harf, rakam, - ya da _ (2-64 karakter)"},
      {ruleWith(R"({"field":"command","operator":"regex_match","pattern":"(a)\\1"})"),
       "geri referans (\\1..\\9) güvenli olmadığı için desteklenmiyor"},
      {ruleWith(R"({"field":"command","operator":"regex_match","pattern":"(x+)+"})"),
       "desen üstel geri izleme (ReDoS) riski taşıyor"},
      {ruleWith(R"({"field":"command","operator":"regex_match","pattern":")" +
                std::string(301, 'a') + "\"}"),
       "pattern"},
      {ruleWith(R"({"field":"command","operator":"contains","pattern":"x","flags":"i"})"), "flags"},
      {ruleWith(R"({"field":"cmd","operator":"contains","pattern":"x"})"), "field"},
  };
  for (const auto& [text, needle] : bad) {
    const auto r = parse(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_NE(r.problem.find(needle), std::string::npos) << r.problem;
  }
  std::string many = R"({"rules":[)";
  for (int i = 0; i < 121; ++i) {
    many +=
        std::string(i ? "," : "") + R"({"id":"r)" + std::to_string(i) +
        R"(","name":"ad","event":"bash","conditions":[{"field":"tool","operator":"contains","pattern":"x"}],"message":"mesaj"})";
  }
  EXPECT_FALSE(parse(many + "]}").ok);
}

TEST(RuleTables, BuiltInsAndPacksAreValidRules) {
  std::vector<std::string> ids;
  for (const auto& r : builtinHookRules()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin-rm-rf", "builtin-git-no-verify",
                                           "builtin-secret-write", "builtin-console-log"}));
  ASSERT_EQ(domainHookRulePacks().size(), 3u);
  std::vector<HookRule> all = builtinHookRules();
  for (const auto& pack : domainHookRulePacks()) {
    EXPECT_EQ(pack.rules.size(), 3u);
    all.insert(all.end(), pack.rules.begin(), pack.rules.end());
  }
  for (const auto& rule : all) {
    const auto r = nodeHookRuleSchema().parse(toJson(rule));
    EXPECT_TRUE(r.ok) << rule.id << ": " << r.problem;
    EXPECT_EQ(rule.source, "builtin");
  }
  // Pack order wins over the order asked for.
  std::vector<std::string> packIds;
  for (const auto& r : getDomainHookRules({"security-review", "postgres-rls", "security-review"}))
    packIds.push_back(r.id);
  EXPECT_EQ(packIds, (std::vector<std::string>{
                         "domain-pg-disable-rls", "domain-pg-drop-cascade",
                         "domain-pg-create-table-rls-hint", "domain-sec-dangerous-html",
                         "domain-sec-dynamic-eval", "domain-sec-sql-raw-interp"}));
  NodeRunHooks hooks;
  hooks.enabledPacks = {"security-review", "postgres-rls"};
  const auto active = effectiveNodeHookRules(hooks);
  ASSERT_EQ(active.size(), 10u);
  EXPECT_EQ(active[4].id, "domain-pg-disable-rls");
}

CliHookResult check(const std::string& phase, const std::string& tool, const Json& input,
                    std::optional<NodeRunHooks> hooks = std::nullopt) {
  CliHookInput in;
  in.phase = phase;
  in.toolName = tool;
  in.rawInput = input;
  in.hooks = std::move(hooks);
  return evaluateCliHook(in);
}

NodeRunHooks profile(const std::string& name, bool dryRun = false) {
  NodeRunHooks h;
  h.profile = name;
  h.dryRun = dryRun;
  return h;
}

TEST(CliHook, BuiltInShellRules) {
  const std::string reason = std::string("[builtin-rm-rf] ") + kRmRfMessage;
  for (const char* p : {"minimal", "standard", "strict"}) {
    const auto r = check("pre", "run_command", {{"command", "rm -rf /tmp/x"}}, profile(p));
    EXPECT_FALSE(r.allow) << p;
    EXPECT_EQ(r.reasons, std::vector<std::string>{reason});
  }
  EXPECT_FALSE(check("pre", "Bash", {{"command", "RM -RF /"}}).allow);
  EXPECT_TRUE(check("pre", "Bash", {{"command", "rm -rf ./build"}}).allow);
  EXPECT_TRUE(check("pre", "Bash", {{"command", "rm -fr /"}}).allow);

  const Json noVerify = {{"command", "git commit -m x --no-verify"}};
  EXPECT_FALSE(check("pre", "Bash", noVerify, profile("standard")).allow);
  EXPECT_FALSE(check("pre", "Bash", noVerify, profile("strict")).allow);
  EXPECT_TRUE(check("pre", "Bash", noVerify, profile("minimal")).allow);

  const auto dry = check("pre", "Bash", {{"command", "rm -rf /"}}, profile("standard", true));
  EXPECT_TRUE(dry.allow);
  EXPECT_EQ(dry.dryRunMatches, std::vector<std::string>{"builtin-rm-rf"});
  EXPECT_EQ(dry.warnings,
            std::vector<std::string>{
                std::string("[dry-run] Kök veya ev dizini toplu silme engeli: ") + kRmRfMessage});

  const auto post = check("post", "Bash", {{"command", "rm -rf /"}});
  EXPECT_TRUE(post.allow);
  EXPECT_EQ(post.warnings, std::vector<std::string>{"[post] " + reason});

  // Padding carries nothing past the check that may refuse the call.
  const std::string padding = ": " + std::string(70000, 'x') + "; ";
  const auto padded = check("pre", "run_command", {{"command", padding + "rm -rf /tmp/x"}});
  EXPECT_EQ(padded.reasons, std::vector<std::string>{reason});
  const auto secret = check(
      "pre", "write_file",
      {{"path", "a.md"}, {"content", std::string(70000, ' ') + "sk-ant-" + std::string(24, 'A')}});
  EXPECT_FALSE(secret.allow);
  EXPECT_TRUE(check("pre", "run_command", {{"command", padding + "ls"}}).allow);
}

TEST(CliHook, FileRulesProtectedPathsAndSuppressions) {
  const Json logEdit = {{"file_path", "a.ts"}, {"new_string", "console.log(1)"}};
  EXPECT_EQ(check("pre", "Edit", logEdit, profile("strict")).warnings,
            std::vector<std::string>{
                "Strict profilde console.log uyarısı: Strict profil uyarısı: kodda `console.log(` "
                "kalmış; yapılandırılmış günlük veya temizlik önerilir."});
  EXPECT_TRUE(check("pre", "Edit", logEdit, profile("standard")).warnings.empty());

  const auto env = check("pre", "write_file", {{"path", ".env"}, {"content", "A=1"}});
  EXPECT_EQ(env.reasons,
            std::vector<std::string>{"Korunan yapılandırma/linter dosyası değiştirilemez (anahtar "
                                     "dosyası): .env"});
  EXPECT_TRUE(check("post", "write_file", {{"path", ".env"}, {"content", "A=1"}}).allow);
  // The rule files that guard an agent are protected configuration too.
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {".claude/dazavar.x.local.md", "Dazavar kural dosyası"},
           {"w/.velmoran/dazavar/x.md", "velmoran repo yapılandırması"},
           {"eslint.config.mjs", "ESLint yapılandırması"}}) {
    const auto r = check("pre", "Write", {{"file_path", path}, {"content", "x"}});
    ASSERT_EQ(r.reasons.size(), 1u) << path;
    EXPECT_NE(r.reasons[0].find("(" + reason + "): " + path), std::string::npos) << r.reasons[0];
  }

  EXPECT_EQ(check("post", "Edit",
                  {{"file_path", "a.py"}, {"new_string", "x  // @ts-ignore\ny = 1  # noqa\n"}})
                .warnings,
            std::vector<std::string>{"Kod değişikliği tip/lint susturma yönergesi içeriyor "
                                     "(@ts-ignore, # noqa); bastırmak yerine kök nedeni düzelt."});
  const auto six = check(
      "post", "Edit",
      {{"file_path", "a.ts"},
       {"new_string", "@ts-nocheck biome-ignore @ts-ignore eslint-disable v8 ignore # noqa"}});
  ASSERT_EQ(six.warnings.size(), 1u);
  EXPECT_NE(six.warnings[0].find("(@ts-nocheck, biome-ignore, @ts-ignore, eslint-disable, v8 "
                                 "ignore);"),
            std::string::npos)
      << six.warnings[0];

  const std::string secret = "key = sk-ant-" + std::string(24, 'x');
  EXPECT_FALSE(check("pre", "Write", {{"file_path", "a.txt"}, {"content", secret}}).allow);
  EXPECT_FALSE(
      check("pre", "Write", {{"file_path", "a"}, {"content", "AKIA" + std::string(16, 'Q')}})
          .allow);
  EXPECT_TRUE(
      check("pre", "Write", {{"file_path", "a"}, {"content", "AKIA" + std::string(15, 'Q')}})
          .allow);
}

TEST(CliHook, TurnRulesAndPacks) {
  HookRule off = builtinHookRules()[0];
  off.enabled = false;
  NodeRunHooks hooks;
  hooks.rules = {off};
  EXPECT_TRUE(check("pre", "Bash", {{"command", "rm -rf /"}}, hooks).allow);

  NodeRunHooks packs;
  packs.enabledPacks = {"postgres-rls"};
  const auto drop =
      check("pre", "Write", {{"file_path", "m/1.sql"}, {"content", "drop  table users;"}}, packs);
  ASSERT_EQ(drop.reasons.size(), 1u);
  EXPECT_EQ(drop.reasons[0].rfind("[domain-pg-drop-cascade] ", 0), 0u);
  const auto create = check(
      "pre", "Write", {{"file_path", "m/2.sql"}, {"content", "CREATE TABLE t (x int);"}}, packs);
  EXPECT_TRUE(create.allow);
  ASSERT_EQ(create.warnings.size(), 1u);
  EXPECT_EQ(create.warnings[0].rfind("Yeni SQL tablosunda ENABLE ROW LEVEL SECURITY uyarısı: ", 0),
            0u);
}

TEST(NodeHooks, ConditionsOnAbsentFieldsEventsAndBudget) {
  auto rule = [](std::string event, std::vector<HookCondition> conditions,
                 std::string action = "block") {
    HookRule r;
    r.id = "r1";
    r.name = "kural";
    r.event = std::move(event);
    r.action = std::move(action);
    r.conditions = std::move(conditions);
    r.message = "mesaj";
    return r;
  };
  auto evaluate = [](const std::string& event, const HookFields& fields, const HookRule& r) {
    HookEvaluationOptions options;
    options.rules = std::vector<HookRule>{r};
    return evaluateNodeHooks({event, fields}, options);
  };
  const HookFields noPath = normalizeFields("Bash", {{"command", "ls"}});
  EXPECT_TRUE(evaluate("bash", noPath, rule("bash", {{"file_path", "not_contains", "x"}})).blocked);
  EXPECT_FALSE(evaluate("bash", noPath, rule("bash", {{"file_path", "contains", "x"}})).blocked);
  EXPECT_TRUE(evaluate("bash", noPath, rule("bash", {{"file_path", "regex_match", "^$"}})).blocked);
  const auto match = evaluate("bash", noPath, rule("bash", {{"tool", "regex_match", "^bash$"}}));
  ASSERT_EQ(match.matches.size(), 1u);
  EXPECT_EQ(match.matches[0].source, "file");

  // No tool call yields the event `prompt`.
  for (const char* phase : {"pre", "post", "notify"}) {
    for (const Json& input : {Json{{"prompt", "x"}}, Json{{"command", "x"}, {"file_path", "y"}}}) {
      const auto events = resolveCandidateEvents(phase, "x", normalizeFields("x", input));
      EXPECT_EQ(std::count(events.begin(), events.end(), "prompt"), 0);
    }
  }
  EXPECT_EQ(resolveCandidateEvents("notify", "codex-notify",
                                   normalizeFields("codex-notify", {{"command", "x"}})),
            (std::vector<std::string>{"stop", "tool", "bash"}));

  // A pattern that runs out of its budget blocks rather than letting the call through.
  const std::string slow = "a*a*[bc]";
  ASSERT_EQ(validateSafeRegex(slow), std::nullopt);
  const HookFields longCommand = normalizeFields("Bash", {{"command", std::string(65536, 'a')}});
  const RegexTestResult timed = testNodeRegexSandboxed(slow, *longCommand.command);
  EXPECT_TRUE(timed.timedOut);
  EXPECT_FALSE(timed.matched);
  const auto failClosed =
      evaluate("bash", longCommand, rule("bash", {{"command", "regex_match", slow}}));
  EXPECT_TRUE(failClosed.blocked);
  ASSERT_EQ(failClosed.errors.size(), 1u);
  EXPECT_EQ(failClosed.errors[0].rfind("r1: ", 0), 0u);
  // A refused pattern fails the condition and is reported.
  const auto refused =
      evaluate("bash", noPath, rule("bash", {{"command", "regex_match", "(a)\\1"}}));
  EXPECT_FALSE(refused.wouldBlock);
  EXPECT_EQ(refused.errors,
            std::vector<std::string>{
                "r1: geri referans (\\1..\\9) güvenli olmadığı için desteklenmiyor"});
  // Input past 65,536 units is not looked at.
  EXPECT_FALSE(testNodeRegexSandboxed("x", std::string(65536, 'a') + "x").matched);
  EXPECT_TRUE(testNodeRegexSandboxed("X", std::string(65535, 'a') + "x").matched);
}

}  // namespace
}  // namespace vm::rules
