#pragma once
// Dazavar: the rule engine for agents' tool calls. A rule names an event (a kind of tool call),
// conditions on the call's fields and an action (warn or block) with a Turkish message. The
// active rules of a turn are the built-in rules, the rule packs the turn enables and the turn's
// own rules; in-process checks add the rule files of the agent's work folder.
//
// Rule records are validated once at the edge (nodeRunHooksSchema, rule files); the typed
// records below trust their values (events, fields, operators, profiles are from the lists).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text/json.h"
#include "runner/base/schema.h"

namespace vm::rules {

// Vocabularies, in their fixed order.
const std::vector<std::string>& hookRuleProfiles();   // minimal, standard, strict
const std::vector<std::string>& hookRuleEvents();     // bash, file, prompt, stop, tool
const std::vector<std::string>& hookRuleFields();     // command, file_path, new_text, ...
const std::vector<std::string>& hookRuleOperators();  // regex_match, contains, ...
const std::vector<std::string>& domainRulePackIds();  // postgres-rls, nextjs-perf, security-review
// 0, 1, 2 for minimal, standard, strict; standard's rank for anything else.
int hookProfileRank(std::string_view profile);

inline constexpr std::size_t kMaxRegexLength = 300;
// The default budget of one regex test, in milliseconds.
inline constexpr int kRegexBudgetMs = 25;

struct HookCondition {
  std::string field;  // one of hookRuleFields()
  std::string op;     // one of hookRuleOperators() (the record's `operator`)
  std::string pattern;
};

struct HookRule {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  std::string event;            // one of hookRuleEvents()
  std::string action = "warn";  // warn or block
  std::string minProfile = "standard";
  std::vector<HookCondition> conditions;
  std::string message;
  std::optional<std::string> source;     // db, file or builtin
  std::optional<std::string> updatedAt;  // carried, never read
};

// The `hooks` of a turn request.
struct NodeRunHooks {
  std::string profile = "standard";
  bool dryRun = false;
  std::vector<std::string> enabledPacks;
  std::vector<HookRule> rules;
};

struct HookRulePack {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> agents;  // display data
  std::vector<HookRule> rules;
};

// The safe-pattern check: nullopt when the pattern may be used, else the Turkish reason
// ("desen boş olamaz", ..., "geçersiz regex: <engine message>").
std::optional<std::string> validateSafeRegex(std::string_view pattern);

// Records with their validation texts; unknown keys are refused.
schema::Schema hookRuleConditionSchema();
schema::Schema hookRuleSchema();
schema::Schema nodeHookRuleSchema();
// Validates a run body's `hooks`.
schema::Schema nodeRunHooksSchema();

// From values that passed the schemas above.
HookRule hookRuleFromJson(const Json& validated);
NodeRunHooks nodeRunHooksFromJson(const Json& validated);
Json toJson(const HookRule& rule);
Json toJson(const NodeRunHooks& hooks);

const std::vector<HookRule>& builtinHookRules();
const std::vector<HookRulePack>& domainHookRulePacks();
// Copies of the named packs' rules in pack-table order, each rule once.
std::vector<HookRule> getDomainHookRules(const std::vector<std::string>& packIds);

// The pattern of type-checker and linter suppression directives.
extern const char* const kSuppressionDirectiveSource;

// A Markdown rule file (front matter and message body): a rule with source `file`, or nullopt.
std::optional<HookRule> parseHookRuleMarkdown(std::string_view raw, std::string_view fallbackId);

// Rule files of a work folder: `.velmoran/dazavar/*.md`, then `.claude/dazavar.*.local.md`.
// Each file is parsed once per version (device, inode, modification time, size); links must stay
// inside the folder. Safe to use from several threads.
class NodeFileRuleLoader {
 public:
  std::vector<HookRule> load(const std::string& cwd);
  std::optional<HookRule> readSafe(const std::string& file, const std::string& root);
  void clear();

 private:
  struct Entry {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtimeNs = 0;  // finer than the milliseconds a cache key needs
    std::int64_t size = 0;
    std::optional<HookRule> rule;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> cache_;
};
// The one loader every evaluation shares.
NodeFileRuleLoader& sharedLoader();

// Built-ins, then the enabled packs' rules, then the turn's rules, merged by id (a later rule
// takes the place of an earlier one with the same id).
std::vector<HookRule> effectiveNodeHookRules(const std::optional<NodeRunHooks>& hooks);

// The fields of one tool call as rules see them; absent fields are nullopt (never empty).
struct HookFields {
  std::string tool;
  std::optional<std::string> command;
  std::optional<std::string> filePath;
  std::optional<std::string> newText;
  std::optional<std::string> oldText;
  std::optional<std::string> content;
  std::optional<std::string> prompt;
  std::optional<std::string> summary;

  // By the rule vocabulary's name ("file_path", ...); `tool` always has a value.
  std::optional<std::string> get(std::string_view field) const;
};
HookFields normalizeFields(std::string_view toolName, const Json& rawInput);
// Shell tools (bash, run_command, execute_command, shell, terminal) and file-writing tools
// (write, edit, multiedit, ...): whole name, any case.
bool isBashToolName(std::string_view name);
bool isFileToolName(std::string_view name);
std::vector<std::string> resolveCandidateEvents(std::string_view phase, std::string_view toolName,
                                                const HookFields& fields);

struct RegexTestResult {
  bool matched = false;
  bool timedOut = false;  // the budget ran out
  std::optional<std::string> error;
};
// The time a regex test of a whole text gets on top of its budget: 1 ms per 16 KiB, several
// times what a linear pattern needs.
inline std::chrono::microseconds wholeTextAllowance(std::size_t bytes) {
  return std::chrono::microseconds(bytes * 1000 / 16384);
}

// Case-insensitive search on the first 65,536 UTF-16 units of `input` (`wholeText`: all of it,
// with wholeTextAllowance on top of the budget), bounded by a pattern engine match limit worth
// `timeoutMs` (at least 1 ms).
RegexTestResult testNodeRegexSandboxed(std::string_view pattern, std::string_view input,
                                       int timeoutMs = kRegexBudgetMs, bool wholeText = false);
// The match limit that stands for `budgetMs` of matching.
std::uint32_t regexMatchLimitFor(int budgetMs);

struct HookEvaluationInput {
  std::string event;
  HookFields fields;
};
struct HookEvaluationOptions {
  std::string profile = "standard";
  bool dryRun = false;
  int timeoutMs = kRegexBudgetMs;
  // Patterns read the whole text, not its head: where a match refuses the call, padding must
  // not carry a command past the check.
  bool wholeText = false;
  std::optional<std::string> cwd;
  std::optional<std::vector<HookRule>> rules;  // default: the built-in rules
};
struct HookMatch {
  std::string ruleId;
  std::string ruleName;
  std::string action;
  std::string message;
  std::string source;
};
struct HookEvaluation {
  bool blocked = false;
  bool wouldBlock = false;
  bool dryRun = false;
  std::string profile;
  std::vector<HookMatch> matches;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};
// A condition whose pattern runs out of its budget counts as holding: a runaway pattern must not
// let a call through. Other evaluation errors make the rule not match and are listed in
// `errors`.
HookEvaluation evaluateNodeHooks(const HookEvaluationInput& input,
                                 const HookEvaluationOptions& options = {});

// At most one warning naming the first five distinct directives.
std::optional<std::string> detectSuppressionWarnings(std::string_view text);

struct CliHookInput {
  std::string phase = "pre";  // pre, post or notify
  std::string toolName;
  Json rawInput = Json::object();
  std::optional<NodeRunHooks> hooks;
  std::optional<std::string> cwd;
};
struct CliHookResult {
  bool allow = true;
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  std::vector<std::string> dryRunMatches;
};
// The in-process check of one tool call; never fails for lack of rules or files.
CliHookResult evaluateCliHook(const CliHookInput& input);

}  // namespace vm::rules
