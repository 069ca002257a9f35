// Rule patterns: the safe-pattern check, then the budgeted match of what it let through.
// Input: the pattern, a newline, the subject.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/rules/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view pattern = input.substr(0, newline);
  const std::string_view subject =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const auto refusal = vm::rules::validateSafeRegex(pattern);
  const auto result = vm::rules::testNodeRegexSandboxed(pattern, subject, 5);
  // A refused pattern never matches; an accepted one may only fail on its budget.
  if (refusal && (result.matched || !result.error)) __builtin_trap();
  if (!refusal && result.error && !result.timedOut) __builtin_trap();
  return 0;
}
