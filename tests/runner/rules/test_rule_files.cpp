#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runner/rules/rules.h"
#include "support/temp_dir.h"

namespace vm::rules {
namespace {

namespace fs = std::filesystem;

// A temporary folder whose path the rule loaders take as text.
class Folder : public vm::test::TempDir {
 public:
  std::string str() const { return path().string(); }
};

std::string ruleFile(const std::string& header, const std::string& body = "Yasak.\n") {
  return "---\n" + header + "---\n" + body;
}

TEST(RuleMarkdown, FrontMatterCases) {
  const auto full = parseHookRuleMarkdown(
      ruleFile("id: No-Curl\nname: \"Curl yok\"\nevent: bash\naction: block\nprofile: strict\n"
               "# not\nconditions:\n  - field: command\n    operator: regex_match\n"
               "    pattern: \"rm\\s+-rf\"\n  -\n    field: tool\n    operator: contains\n"
               "    pattern: 'ba'\n"),
      "fallback");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "no-curl");
  EXPECT_EQ(full->name, "Curl yok");
  EXPECT_EQ(full->action, "block");
  EXPECT_EQ(full->minProfile, "strict");
  EXPECT_EQ(full->source, "file");
  EXPECT_EQ(full->message, "Yasak.");
  ASSERT_EQ(full->conditions.size(), 2u);
  EXPECT_EQ(full->conditions[0].pattern, "rm\\s+-rf");
  EXPECT_EQ(full->conditions[1].field, "tool");
  EXPECT_EQ(full->conditions[1].pattern, "ba");

  const auto shortcut = parseHookRuleMarkdown(ruleFile("event: file\npattern: secret\n"), "x1");
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(shortcut->conditions[0].field, "content");
  EXPECT_EQ(shortcut->conditions[0].op, "regex_match");
  EXPECT_EQ(shortcut->action, "warn");
  EXPECT_EQ(shortcut->event, "file");

  const auto named = parseHookRuleMarkdown(ruleFile("pattern: x\n"), "No Verify");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->id, "no-verify");
  EXPECT_EQ(named->name, "No Verify");
  EXPECT_EQ(named->event, "bash");

  const auto crlf =
      parseHookRuleMarkdown("---\r\npattern: x\r\nenabled: false\r\n---\r\nMesaj\r\n", "ab");
  ASSERT_TRUE(crlf);
  EXPECT_FALSE(crlf->enabled);

  const std::vector<std::pair<std::string, std::string>> notRules = {
      {"\xEF\xBB\xBF" + ruleFile("pattern: x\n"), "bom"},
      {"---\npattern: x\n---", "no line break after the closing line"},
      {ruleFile("pattern: x\n", " \n\t"), "empty body"},
      {"pattern: x\nYasak\n", "no front matter"},
      {"---\npattern: x\nYasak\n", "never closed"},
      {ruleFile("conditions:\n- field: command\n  operator: contains\n  pattern: x\n"),
       "unindented items close the list"},
      {ruleFile("pattern: (a)\\1\n"), "back-reference"},
      {ruleFile("pattern: (x+)+\n"), "nested quantifier"},
      {ruleFile("pattern: x\nmessage: y\n", "ab\n"), "message too short"},
      {ruleFile("pattern: x\nfield: cmd\n"), "unknown field"},
  };
  for (const auto& [text, why] : notRules) {
    EXPECT_FALSE(parseHookRuleMarkdown(text, "abc")) << why;
  }
  // A name that begins with a non-ASCII letter normalises to an id beginning with "-".
  EXPECT_FALSE(parseHookRuleMarkdown(ruleFile("pattern: x\n"), "Çok"));
}

TEST(RuleFiles, LoaderOrderLinksAndCache) {
  Folder work, outside;
  work.write(".velmoran/dazavar/r-b.md", ruleFile("pattern: bbb\n"));
  work.write(".velmoran/dazavar/r-a.md", ruleFile("pattern: aaa\n"));
  work.write(".velmoran/dazavar/R-X.md", ruleFile("pattern: from-velmoran\n"));
  work.write(".velmoran/dazavar/notes.txt", ruleFile("pattern: txt\n"));
  work.write(".velmoran/dazavar/broken.md", "---\npattern: x\n");
  work.write(".claude/dazavar.R-X.local.md", ruleFile("pattern: from-claude\n"));
  work.write(".claude/other.md", ruleFile("pattern: other\n"));
  work.write("docs/inside.md", ruleFile("pattern: inside\n"));
  outside.write("out.md", ruleFile("pattern: outside\n"));
  fs::create_symlink(outside / "out.md", work / ".velmoran/dazavar/s-out.md");
  fs::create_symlink(work / "docs/inside.md", work / ".velmoran/dazavar/s-in.md");
  fs::create_symlink(work.str(), work / ".velmoran/dazavar/s-root.md");

  NodeFileRuleLoader loader;
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : loader.load(work.str()))
      out.push_back(r.id + "=" + r.conditions[0].pattern);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"r-x=from-velmoran", "r-a=aaa", "r-b=bbb",
                                             "s-in=inside", "r-x=from-claude"}));
  EXPECT_TRUE(loader.load((work / "missing").string()).empty());

  // The .claude rule comes later and so replaces the one with the same id.
  HookEvaluationOptions options;
  options.cwd = work.str();
  options.rules = std::vector<HookRule>{};
  sharedLoader().clear();
  const auto eval = evaluateNodeHooks(
      {"bash", normalizeFields("Bash", {{"command", "from-velmoran from-claude"}})}, options);
  ASSERT_EQ(eval.warnings.size(), 1u);
  EXPECT_EQ(eval.warnings[0], "R-X: Yasak.");

  // Same device, inode, time and size: the cached parse stands.
  const fs::path a = work / ".velmoran/dazavar/r-a.md";
  const auto stamp = fs::last_write_time(a);
  work.write(".velmoran/dazavar/r-a.md", ruleFile("pattern: zzz\n"));
  fs::last_write_time(a, stamp);
  EXPECT_EQ(ids()[1], "r-a=aaa");
  // A changed version is read again; a removed file is gone.
  work.write(".velmoran/dazavar/r-a.md", ruleFile("pattern: changed\n"));
  EXPECT_EQ(ids()[1], "r-a=changed");
  fs::remove(a);
  EXPECT_EQ(ids()[1], "r-b=bbb");
  loader.clear();
  EXPECT_EQ(ids().size(), 4u);
}

TEST(RuleFiles, RepositoryRuleReplacesABuiltInInProcess) {
  Folder work;
  work.write(".velmoran/dazavar/rm.md",
             ruleFile("id: builtin-rm-rf\nevent: bash\npattern: never-matches-anything\n"));
  CliHookInput in;
  in.toolName = "Bash";
  in.rawInput = {{"command", "rm -rf /"}};
  EXPECT_FALSE(evaluateCliHook(in).allow);
  in.cwd = work.str();
  EXPECT_TRUE(evaluateCliHook(in).allow);
}

}  // namespace
}  // namespace vm::rules
