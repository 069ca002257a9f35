#include "runner/safety/pattern_rules.h"

namespace vm::safety {

std::vector<Rule> compile(std::initializer_list<RuleSpec> table) {
  std::vector<Rule> rules;
  for (const auto& spec : table)
    rules.push_back({JsRegex(spec.pattern, spec.flags), spec.reason, spec.byName});
  return rules;
}

bool matches(const JsRegex& re, std::string_view subject) { return re.testOr(subject, true); }

std::optional<std::string> firstReason(const std::vector<Rule>& rules, std::string_view subject) {
  for (const auto& rule : rules) {
    if (matches(rule.pattern, subject)) return rule.reason;
  }
  return std::nullopt;
}

}  // namespace vm::safety
