#pragma once
// The room's own tables of patterns with their reasons (not used outside safety/).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/base/jsregex.h"

namespace vm::safety {

struct Rule {
  JsRegex pattern;
  std::string reason;
  // Refuses a file by its name wherever it lies (SKILL.md, .env, id_rsa), not by the agent's
  // configuration folder it lies in.
  bool byName = false;
};

struct RuleSpec {
  const char* pattern;
  const char* flags;
  const char* reason;
  bool byName = false;
};

std::vector<Rule> compile(std::initializer_list<RuleSpec> table);

// A subject so long or tangled that the engine gives up counts as a match: the gate fails
// closed rather than letting an unchecked command or path through.
bool matches(const JsRegex& re, std::string_view subject);

// Reason of the first rule that matches, tried in table order.
std::optional<std::string> firstReason(const std::vector<Rule>& rules, std::string_view subject);

}  // namespace vm::safety
