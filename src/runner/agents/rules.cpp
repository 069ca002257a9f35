#include "runner/agents/rules.h"

#include <stdexcept>

// Placeholder bodies; the engine lands in the following commits.
namespace vm::agents {
namespace {
[[noreturn]] void notYet() { throw std::logic_error("dazavar: henüz yok"); }
}  // namespace
const std::vector<std::string>& hookRuleProfiles() { notYet(); }
const std::vector<std::string>& hookRuleEvents() { notYet(); }
const std::vector<std::string>& hookRuleFields() { notYet(); }
const std::vector<std::string>& hookRuleOperators() { notYet(); }
const std::vector<std::string>& domainRulePackIds() { notYet(); }
int hookProfileRank(std::string_view) { notYet(); }
std::optional<std::string> validateSafeRegex(std::string_view) { notYet(); }
schema::Schema hookRuleConditionSchema() { notYet(); }
schema::Schema hookRuleSchema() { notYet(); }
schema::Schema nodeHookRuleSchema() { notYet(); }
schema::Schema nodeRunHooksSchema() { return schema::object({}).passthrough(); }
HookRule hookRuleFromJson(const Json&) { notYet(); }
NodeRunHooks nodeRunHooksFromJson(const Json&) { notYet(); }
Json toJson(const HookRule&) { notYet(); }
Json toJson(const NodeRunHooks&) { notYet(); }
const std::vector<HookRule>& builtinHookRules() { notYet(); }
const std::vector<HookRulePack>& domainHookRulePacks() { notYet(); }
std::vector<HookRule> getDomainHookRules(const std::vector<std::string>&) { notYet(); }
const char* const kSuppressionDirectiveSource = "";
std::optional<HookRule> parseHookRuleMarkdown(std::string_view, std::string_view) { notYet(); }
std::vector<HookRule> NodeFileRuleLoader::load(const std::string&) { notYet(); }
std::optional<HookRule> NodeFileRuleLoader::readSafe(const std::string&, const std::string&) {
  notYet();
}
void NodeFileRuleLoader::clear() {}
NodeFileRuleLoader& sharedLoader() {
  static NodeFileRuleLoader loader;
  return loader;
}
std::vector<HookRule> effectiveNodeHookRules(const std::optional<NodeRunHooks>&) { notYet(); }
std::optional<std::string> HookFields::get(std::string_view) const { notYet(); }
HookFields normalizeFields(std::string_view, const Json&) { notYet(); }
std::vector<std::string> resolveCandidateEvents(std::string_view, std::string_view,
                                                const HookFields&) {
  notYet();
}
RegexTestResult testNodeRegexSandboxed(std::string_view, std::string_view, int) { notYet(); }
std::uint32_t regexMatchLimitFor(int) { notYet(); }
HookEvaluation evaluateNodeHooks(const HookEvaluationInput&, const HookEvaluationOptions&) {
  notYet();
}
std::optional<std::string> detectSuppressionWarnings(std::string_view) { notYet(); }
CliHookResult evaluateCliHook(const CliHookInput&) { return {}; }
}  // namespace vm::agents
