// Findings in compiler, type checker and linter output. Beyond not crashing: every finding is
// well formed; the merged list holds each finding once; CR LF line ends read as LF ones; and the
// summary counts what it was given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "runner/workspace/diagnostics.h"

namespace {

namespace ws = vm::workspace;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "diagnostics_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

auto key(const ws::CodeDiagnostic& d) {
  return std::make_tuple(d.file, d.line, d.column, d.severity, d.message, d.source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto findings = ws::parseDiagnostics(text);

  std::size_t errors = 0;
  std::set<std::string> seen;
  for (const auto& d : findings) {
    if (d.severity != "error" && d.severity != "warning") fail("odd severity", d.severity);
    if (d.source != "tsc" && d.source != "eslint" && d.source != "python" && d.source != "rustc")
      fail("odd source", d.source);
    if (d.line < 0 || (d.column && *d.column < 0)) fail("negative position", d.file);
    const std::string k = d.file + ":" + std::to_string(d.line) + ":" +
                          std::to_string(d.column.value_or(0)) + ":" + d.message;
    if (!seen.insert(k).second) fail("a finding twice", k);
    if (d.severity == "error") ++errors;
  }

  const auto summary = ws::formatDiagnosticsSummary(findings);
  if (summary.has_value() == findings.empty()) fail("summary without findings or vice versa", text);
  if (summary) {
    const std::string head = "Kod tanıları: " + std::to_string(errors) + " hata, " +
                             std::to_string(findings.size() - errors) + " uyarı";
    if (summary->compare(0, head.size(), head) != 0) fail("summary miscounts", *summary);
  }

  if (text.find('\r') == std::string_view::npos && text.find('\n') != std::string_view::npos) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    const auto again = ws::parseDiagnostics(crlf);
    bool same = again.size() == findings.size();
    for (std::size_t i = 0; same && i < again.size(); ++i) same = key(again[i]) == key(findings[i]);
    if (!same) fail("CR LF reads differently from LF", text);
  }
  return 0;
}
