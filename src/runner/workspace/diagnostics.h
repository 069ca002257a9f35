#pragma once
// Findings of compilers, type checkers and linters in a failed step's output: tsc, ESLint's
// stylish format, mypy-style "path:line:col: severity: message" lines and rustc, with the short
// summary the office shows. Pure functions; none fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::workspace {

struct CodeDiagnostic {
  std::string file;
  std::int64_t line = 0;
  std::optional<std::int64_t> column;
  std::string severity;  // "error" | "warning"
  std::string message;
  std::string source;  // "tsc" | "eslint" | "python" | "rustc"
};

std::vector<CodeDiagnostic> parseTscDiagnostics(std::string_view output);
std::vector<CodeDiagnostic> parseEslintDiagnostics(std::string_view output);
std::vector<CodeDiagnostic> parsePythonDiagnostics(std::string_view output);
std::vector<CodeDiagnostic> parseRustcDiagnostics(std::string_view output);
// All four, in that order, the first finding of each file:line:column:message kept.
std::vector<CodeDiagnostic> parseDiagnostics(std::string_view output);
std::optional<std::string> formatDiagnosticsSummary(const std::vector<CodeDiagnostic>& findings);

}  // namespace vm::workspace
