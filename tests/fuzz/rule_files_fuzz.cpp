// Markdown rule files of a work folder: the front matter reader and the rule record, as the
// loader reads a file (made well-formed first); then a rule that passed is evaluated against a
// few tool calls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text/json.h"
#include "common/text/jstext.h"
#include "runner/rules/rules.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vm::rules;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const auto rule = parseHookRuleMarkdown(vm::js::toWellFormed(raw), "yerel-kural");
  if (!rule) return 0;
  // What the reader returns is a valid rule record.
  const vm::Json record = toJson(*rule);
  const auto checked = nodeHookRuleSchema().parse(record);
  check(checked.ok);
  check(rule->source == "file");
  check(!rule->conditions.empty());

  HookEvaluationOptions options;
  options.profile = "strict";
  options.timeoutMs = 5;
  options.rules = std::vector<HookRule>{*rule};
  const vm::Json calls[] = {
      {{"command", "rm -rf / && git push --force"}},
      {{"file_path", "/w/.env"}, {"content", "SECRET=1 // eslint-disable-line"}},
      {{"prompt", "merhaba"}},
  };
  const char* tools[] = {"Bash", "Write", "Task"};
  for (int i = 0; i < 3; ++i) {
    HookEvaluationInput input;
    input.fields = normalizeFields(tools[i], calls[i]);
    for (const auto& event : resolveCandidateEvents("pre", tools[i], input.fields)) {
      input.event = event;
      const HookEvaluation result = evaluateNodeHooks(input, options);
      check(!result.blocked || rule->action == "block");
    }
  }
  return 0;
}
