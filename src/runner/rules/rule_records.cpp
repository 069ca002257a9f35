// Rule vocabularies, the safe-pattern check and the rule records with their validation texts.
#include <algorithm>

#include "common/text/jstext.h"
#include "runner/base/jsregex.h"
#include "runner/rules/rules.h"

namespace vm::rules {

const std::vector<std::string>& hookRuleProfiles() {
  static const std::vector<std::string> v = {"minimal", "standard", "strict"};
  return v;
}
const std::vector<std::string>& hookRuleEvents() {
  static const std::vector<std::string> v = {"bash", "file", "prompt", "stop", "tool"};
  return v;
}
const std::vector<std::string>& hookRuleFields() {
  static const std::vector<std::string> v = {"command", "file_path", "new_text", "old_text",
                                             "content", "prompt",    "tool",     "summary"};
  return v;
}
const std::vector<std::string>& hookRuleOperators() {
  static const std::vector<std::string> v = {"regex_match", "contains", "not_contains",
                                             "starts_with", "ends_with"};
  return v;
}
const std::vector<std::string>& domainRulePackIds() {
  static const std::vector<std::string> v = {"postgres-rls", "nextjs-perf", "security-review"};
  return v;
}

int hookProfileRank(std::string_view profile) {
  if (profile == "minimal") return 0;
  if (profile == "strict") return 2;
  return 1;
}

namespace {

// Shapes of patterns that can backtrack exponentially, looked for in the pattern's own text.
const std::vector<JsRegex>& redosShapes() {
  static const std::vector<JsRegex> shapes = {
      JsRegex(R"(\([^)]*(?:\+|\*|\{\d+,?\d*\})[^)]*\)(?:\+|\*|\?|\{\d+,?\d*\}))"),
      JsRegex(R"(\([^)]*\|[^)]*\)(?:\+|\*|\{\d+,?\d*\}))"),
      JsRegex(R"((?:\\[wdsWDS]|\[[^\]]+\]|\.)(?:\+|\*)\)?(?:\+|\*|\{\d+,?\d*\}))"),
      JsRegex(R"((?:\+\+|\*\*|\{\d+,?\d*\}\+|\{\d+,?\d*\}\*))"),
  };
  return shapes;
}

const JsRegex& backReference() {
  static const JsRegex re(R"(\\[1-9])");
  return re;
}

// The pattern's text is at most 300 units here, so the shape checks cannot run away; still,
// an engine limit counts as the shape being present.
bool hasShape(const JsRegex& shape, std::string_view pattern) {
  return shape.testOr(pattern, true);
}

std::string engineMessage(const JsRegexError& e) {
  std::string message = e.what();
  const std::string prefix = "geçersiz desen: ";
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  return message;
}

bool isOneOf(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<std::string> validateSafeRegex(std::string_view pattern) {
  if (js::trim(pattern).empty()) return "desen boş olamaz";
  if (js::utf16Length(pattern) > kMaxRegexLength) return "desen en fazla 300 karakter olabilir";
  if (hasShape(backReference(), pattern))
    return "geri referans (\\1..\\9) güvenli olmadığı için desteklenmiyor";
  for (const auto& shape : redosShapes()) {
    if (hasShape(shape, pattern)) return "desen üstel geri izleme (ReDoS) riski taşıyor";
  }
  try {
    JsRegex compiled(pattern, "i");
  } catch (const JsRegexError& e) {
    return "geçersiz regex: " + engineMessage(e);
  }
  return std::nullopt;
}

namespace {

Json trimmed(const Json& v) { return v.is_string() ? Json(js::trim(v.get<std::string>())) : v; }

schema::Schema trimmedText(double min, double max) {
  return schema::string().transform(trimmed).min(min).max(max);
}

std::vector<std::pair<std::string, schema::Schema>> ruleRecordFields(bool node) {
  const JsRegex idPattern("^[a-z0-9][a-z0-9_-]{1,63}$");
  auto id = schema::string().refine([idPattern](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    if (idPattern.testOr(v.get_ref<const std::string&>(), false)) return std::nullopt;
    return "kural kimliği küçük harf, rakam, - ya da _ (2-64 karakter)";
  });
  std::vector<std::pair<std::string, schema::Schema>> fields = {
      {"id", id},
      {"name", trimmedText(2, 120)},
      {"description", schema::string().transform(trimmed).max(400).optional()},
      {"enabled", schema::boolean().withDefault(true)},
      {"event", schema::enumOf(hookRuleEvents())},
      {"action", schema::enumOf({"warn", "block"}).withDefault("warn")},
      {"minProfile", schema::enumOf(hookRuleProfiles()).withDefault("standard")},
      {"conditions", schema::array(hookRuleConditionSchema()).min(1).max(10)},
      {"message", trimmedText(3, 600)},
  };
  if (node) {
    fields.push_back({"source", schema::enumOf({"db", "file", "builtin"}).optional()});
    fields.push_back({"updatedAt", schema::string().max(64).optional()});
  }
  return fields;
}

}  // namespace

schema::Schema hookRuleConditionSchema() {
  static const schema::Schema s =
      schema::object({
                         {"field", schema::enumOf(hookRuleFields())},
                         {"operator", schema::enumOf(hookRuleOperators())},
                         {"pattern", schema::string().min(1).max(300)},
                     })
          .strict()
          .refine([](const Json& v) -> std::optional<std::string> {
            if (v.value("operator", "") != "regex_match") return std::nullopt;
            auto reason = validateSafeRegex(v.value("pattern", ""));
            if (reason) return "pattern: " + *reason;
            return std::nullopt;
          });
  return s;
}

schema::Schema hookRuleSchema() {
  static const schema::Schema s = schema::object(ruleRecordFields(false)).strict();
  return s;
}

schema::Schema nodeHookRuleSchema() {
  static const schema::Schema s = schema::object(ruleRecordFields(true)).strict();
  return s;
}

schema::Schema nodeRunHooksSchema() {
  static const schema::Schema s =
      schema::object({
                         {"profile", schema::enumOf(hookRuleProfiles()).withDefault("standard")},
                         {"dryRun", schema::boolean().withDefault(false)},
                         {"enabledPacks",
                          schema::array(schema::enumOf(domainRulePackIds())).max(10).optional()},
                         {"rules", schema::array(nodeHookRuleSchema()).max(120).optional()},
                     })
          .strict();
  return s;
}

HookRule hookRuleFromJson(const Json& v) {
  HookRule rule;
  rule.id = v.value("id", "");
  rule.name = v.value("name", "");
  if (auto d = json::getString(v, "description")) rule.description = *d;
  rule.enabled = v.value("enabled", true);
  rule.event = v.value("event", "");
  rule.action = v.value("action", "warn");
  rule.minProfile = v.value("minProfile", "standard");
  if (auto it = v.find("conditions"); it != v.end() && it->is_array()) {
    for (const auto& c : *it) {
      rule.conditions.push_back(
          {c.value("field", ""), c.value("operator", ""), c.value("pattern", "")});
    }
  }
  rule.message = v.value("message", "");
  if (auto s = json::getString(v, "source")) rule.source = *s;
  if (auto u = json::getString(v, "updatedAt")) rule.updatedAt = *u;
  return rule;
}

NodeRunHooks nodeRunHooksFromJson(const Json& v) {
  NodeRunHooks hooks;
  hooks.profile = v.value("profile", "standard");
  if (!isOneOf(hookRuleProfiles(), hooks.profile)) hooks.profile = "standard";
  hooks.dryRun = v.value("dryRun", false);
  if (auto it = v.find("enabledPacks"); it != v.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) hooks.enabledPacks.push_back(id.get<std::string>());
    }
  }
  if (auto it = v.find("rules"); it != v.end() && it->is_array()) {
    for (const auto& r : *it) hooks.rules.push_back(hookRuleFromJson(r));
  }
  return hooks;
}

Json toJson(const HookRule& rule) {
  Json out = Json::object();
  out["id"] = rule.id;
  out["name"] = rule.name;
  if (rule.description) out["description"] = *rule.description;
  out["enabled"] = rule.enabled;
  out["event"] = rule.event;
  out["action"] = rule.action;
  out["minProfile"] = rule.minProfile;
  Json conditions = Json::array();
  for (const auto& c : rule.conditions) {
    conditions.push_back({{"field", c.field}, {"operator", c.op}, {"pattern", c.pattern}});
  }
  out["conditions"] = std::move(conditions);
  out["message"] = rule.message;
  if (rule.source) out["source"] = *rule.source;
  if (rule.updatedAt) out["updatedAt"] = *rule.updatedAt;
  return out;
}

Json toJson(const NodeRunHooks& hooks) {
  Json out = Json::object();
  out["profile"] = hooks.profile;
  out["dryRun"] = hooks.dryRun;
  if (!hooks.enabledPacks.empty()) out["enabledPacks"] = hooks.enabledPacks;
  if (!hooks.rules.empty()) {
    Json rules = Json::array();
    for (const auto& r : hooks.rules) rules.push_back(toJson(r));
    out["rules"] = std::move(rules);
  }
  return out;
}

}  // namespace vm::rules
