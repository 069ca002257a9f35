// Evaluating the active rules against one tool call.
#include "runner/rules/rules.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>

#include "common/text/jstext.h"
#include "runner/base/jsregex.h"
#include "runner/safety/protected_paths.h"

namespace vm::rules {

std::vector<HookRule> effectiveNodeHookRules(const std::optional<NodeRunHooks>& hooks) {
  std::vector<HookRule> merged;
  auto add = [&](const HookRule& rule) {
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const HookRule& r) { return r.id == rule.id; });
    if (it != merged.end()) {
      *it = rule;
    } else {
      merged.push_back(rule);
    }
  };
  for (const auto& rule : builtinHookRules()) add(rule);
  if (hooks && !hooks->enabledPacks.empty()) {
    for (const auto& rule : getDomainHookRules(hooks->enabledPacks)) add(rule);
  }
  if (hooks) {
    for (const auto& rule : hooks->rules) add(rule);
  }
  return merged;
}

std::optional<std::string> HookFields::get(std::string_view field) const {
  if (field == "tool") return tool;
  if (field == "command") return command;
  if (field == "file_path") return filePath;
  if (field == "new_text") return newText;
  if (field == "old_text") return oldText;
  if (field == "content") return content;
  if (field == "prompt") return prompt;
  if (field == "summary") return summary;
  return std::nullopt;
}

namespace {

std::optional<std::string> firstText(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

bool wholeNameMatches(std::string_view name, std::initializer_list<std::string_view> names) {
  const std::string lowered = js::toLowerAscii(name);
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

}  // namespace

bool isBashToolName(std::string_view name) {
  return wholeNameMatches(name, {"bash", "run_command", "execute_command", "shell", "terminal"});
}

bool isFileToolName(std::string_view name) {
  return wholeNameMatches(name,
                          {"write", "edit", "multiedit", "notebookedit", "write_file", "edit_file",
                           "write_to_file", "replace_file_content", "multi_replace_file_content"});
}

HookFields normalizeFields(std::string_view toolName, const Json& rawInput) {
  HookFields f;
  f.tool = std::string(toolName);
  f.command = firstText(rawInput, {"command", "cmd"});
  f.filePath = firstText(rawInput, {"file_path", "path", "target_file", "TargetFile", "file"});
  f.newText =
      firstText(rawInput, {"new_text", "new_string", "Replacement", "CodeContent", "content"});
  f.oldText = firstText(rawInput, {"old_text", "old_string", "Target"});
  f.content = firstText(rawInput, {"content", "CodeContent", "new_string", "new_text"});
  f.prompt = firstText(rawInput, {"prompt", "text"});
  f.summary = firstText(rawInput,
                        {"summary", "message", "last_assistant_message", "last-assistant-message"});
  return f;
}

std::vector<std::string> resolveCandidateEvents(std::string_view phase, std::string_view toolName,
                                                const HookFields& fields) {
  if (phase == "notify") {
    std::vector<std::string> events = {"stop", "tool"};
    if (fields.command) events.push_back("bash");
    if (fields.filePath) events.push_back("file");
    return events;
  }
  if (isBashToolName(toolName) || (fields.command && !fields.filePath)) return {"bash", "tool"};
  if (isFileToolName(toolName) ||
      (fields.filePath && (fields.content || fields.newText || fields.oldText))) {
    return {"file", "tool"};
  }
  return {"tool"};
}

std::uint32_t regexMatchLimitFor(int budgetMs) {
  const std::uint64_t limit = 200'000ull * static_cast<std::uint64_t>(std::max(1, budgetMs));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 5'000'000));
}

namespace {

// Rules are few and tested on every call: keep what the safe-pattern check and the compiler
// said about each pattern. Bounded; the oldest half goes when it fills.
struct CompiledPattern {
  std::optional<std::string> refusal;
  std::optional<JsRegex> regex;
};

std::shared_ptr<const CompiledPattern> compilePattern(const std::string& pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const CompiledPattern>> cache;
  static std::list<std::string> order;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  auto compiled = std::make_shared<CompiledPattern>();
  compiled->refusal = validateSafeRegex(pattern);
  if (!compiled->refusal) {
    try {
      compiled->regex.emplace(pattern, "i");
    } catch (const JsRegexError& e) {
      compiled->refusal = std::string("geçersiz regex: ") + e.what();
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (cache.size() >= 512) {
    for (int i = 0; i < 256 && !order.empty(); ++i) {
      cache.erase(order.front());
      order.pop_front();
    }
  }
  if (cache.emplace(pattern, compiled).second) order.push_back(pattern);
  return compiled;
}

constexpr std::size_t kRegexInputUnits = 65536;

}  // namespace

RegexTestResult testNodeRegexSandboxed(std::string_view pattern, std::string_view input,
                                       int timeoutMs, bool wholeText) {
  RegexTestResult result;
  const auto compiled = compilePattern(std::string(pattern));
  if (compiled->refusal) {
    result.error = compiled->refusal;
    return result;
  }
  const int budgetMs = std::max(1, timeoutMs);
  const auto time = std::chrono::microseconds(std::chrono::milliseconds(budgetMs)) +
                    (wholeText ? wholeTextAllowance(input.size()) : std::chrono::microseconds(0));
  const JsRegex::Budget budget{time, wholeText ? 0u : regexMatchLimitFor(budgetMs)};
  try {
    result.matched = compiled->regex->test(
        wholeText ? std::string(input) : js::cutUtf16(input, kRegexInputUnits), budget);
  } catch (const JsRegexLimitError& e) {
    result.timedOut = true;
    result.error = e.what();
  } catch (const JsRegexError& e) {
    result.error = e.what();
  }
  return result;
}

namespace {

struct ConditionOutcome {
  bool holds = false;
  std::optional<std::string> error;
};

ConditionOutcome evalCond(const HookCondition& c, const HookFields& fields, int timeoutMs,
                          bool wholeText) {
  const std::string value = fields.get(c.field).value_or("");
  if (c.op == "regex_match") {
    const RegexTestResult r = testNodeRegexSandboxed(c.pattern, value, timeoutMs, wholeText);
    // Out of budget counts as a match: a crafted input must not slip past a block rule.
    if (r.timedOut) return {true, r.error};
    if (r.error) return {false, r.error};
    return {r.matched, std::nullopt};
  }
  if (c.op == "contains") return {value.find(c.pattern) != std::string::npos, std::nullopt};
  if (c.op == "not_contains") return {value.find(c.pattern) == std::string::npos, std::nullopt};
  if (c.op == "starts_with") return {value.rfind(c.pattern, 0) == 0, std::nullopt};
  if (c.op == "ends_with") {
    return {value.size() >= c.pattern.size() &&
                value.compare(value.size() - c.pattern.size(), c.pattern.size(), c.pattern) == 0,
            std::nullopt};
  }
  return {false, "bilinmeyen işleç: " + c.op};
}

std::vector<HookRule> mergeById(std::vector<HookRule> base, std::vector<HookRule> extra) {
  for (auto& rule : extra) {
    auto it =
        std::find_if(base.begin(), base.end(), [&](const HookRule& r) { return r.id == rule.id; });
    if (it != base.end()) {
      *it = std::move(rule);
    } else {
      base.push_back(std::move(rule));
    }
  }
  return base;
}

void addOnce(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

}  // namespace

HookEvaluation evaluateNodeHooks(const HookEvaluationInput& input,
                                 const HookEvaluationOptions& options) {
  HookEvaluation out;
  out.dryRun = options.dryRun;
  out.profile = options.profile;
  std::vector<HookRule> fileRules;
  if (options.cwd) fileRules = sharedLoader().load(*options.cwd);
  const std::vector<HookRule> rules =
      mergeById(options.rules ? *options.rules : builtinHookRules(), std::move(fileRules));
  const int rank = hookProfileRank(options.profile);
  for (const auto& rule : rules) {
    if (!rule.enabled || rule.event != input.event || hookProfileRank(rule.minProfile) > rank ||
        rule.conditions.empty()) {
      continue;
    }
    bool all = true;
    for (const auto& condition : rule.conditions) {
      const ConditionOutcome c =
          evalCond(condition, input.fields, options.timeoutMs, options.wholeText);
      if (c.error) out.errors.push_back(rule.id + ": " + *c.error);
      if (!c.holds) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    out.matches.push_back(
        {rule.id, rule.name, rule.action, rule.message, rule.source.value_or("file")});
    if (rule.action == "block") {
      out.wouldBlock = true;
    } else {
      out.warnings.push_back(rule.name + ": " + rule.message);
    }
  }
  out.blocked = out.wouldBlock && !options.dryRun;
  return out;
}

std::optional<std::string> detectSuppressionWarnings(std::string_view text) {
  if (text.empty()) return std::nullopt;
  static const JsRegex directive(kSuppressionDirectiveSource, "im");
  std::vector<std::string> found;
  std::size_t pos = 0;
  try {
    while (pos <= text.size() && found.size() < 5) {
      const auto m = directive.exec(text, pos);
      if (!m) break;
      const std::string item = js::trim(text.substr(m->begin, m->end - m->begin));
      if (!item.empty()) addOnce(found, item);
      pos = m->end > m->begin ? m->end : m->end + 1;
    }
  } catch (const JsRegexError&) {
    // What was found before the engine gave up still counts.
  }
  if (found.empty()) return std::nullopt;
  std::string joined;
  for (const auto& item : found) joined += (joined.empty() ? "" : ", ") + item;
  return "Kod değişikliği tip/lint susturma yönergesi içeriyor (" + joined +
         "); bastırmak yerine kök nedeni düzelt.";
}

CliHookResult evaluateCliHook(const CliHookInput& input) {
  CliHookResult result;
  const std::string profile = input.hooks ? input.hooks->profile : "standard";
  const bool dryRun = input.hooks ? input.hooks->dryRun : false;
  const HookFields fields = normalizeFields(input.toolName, input.rawInput);
  const auto events = resolveCandidateEvents(input.phase, input.toolName, fields);
  const auto rules = effectiveNodeHookRules(input.hooks);
  const bool hasFile = std::find(events.begin(), events.end(), "file") != events.end();

  if (input.phase == "pre" && hasFile && fields.filePath) {
    auto reason = safety::protectedConfigReasonAnySpelling(*fields.filePath, {});
    if (!reason) reason = safety::protectedLinterConfigReasonAnySpelling(*fields.filePath, {});
    if (reason) {
      addOnce(result.reasons, "Korunan yapılandırma/linter dosyası değiştirilemez (" + *reason +
                                  "): " + *fields.filePath);
    }
  }

  HookEvaluationOptions options;
  options.profile = profile;
  options.dryRun = dryRun;
  options.cwd = input.cwd;
  options.rules = rules;
  options.wholeText = input.phase == "pre";
  for (const auto& event : events) {
    const HookEvaluation evaluation = evaluateNodeHooks({event, fields}, options);
    for (const auto& warning : evaluation.warnings) addOnce(result.warnings, warning);
    for (const auto& match : evaluation.matches) {
      if (match.action != "block") continue;
      if (dryRun) {
        addOnce(result.dryRunMatches, match.ruleId);
        addOnce(result.warnings, "[dry-run] " + match.ruleName + ": " + match.message);
      } else {
        addOnce(result.reasons, "[" + match.ruleId + "] " + match.message);
      }
    }
  }

  if (input.phase == "post" && hasFile) {
    const std::string edited = fields.newText ? *fields.newText : fields.content.value_or("");
    if (auto warning = detectSuppressionWarnings(edited)) addOnce(result.warnings, *warning);
  }
  if (input.phase != "pre") {
    for (const auto& reason : result.reasons) {
      addOnce(result.warnings, "[" + input.phase + "] " + reason);
    }
    result.reasons.clear();
  }
  result.allow = result.reasons.empty();
  return result;
}

}  // namespace vm::rules
