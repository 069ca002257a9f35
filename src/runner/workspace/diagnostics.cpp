#include "runner/workspace/diagnostics.h"

#include <limits>
#include <set>

#include "common/text/jstext.h"
#include "runner/base/jsregex.h"

namespace vm::workspace {
namespace {

// A pattern that the engine gives up on counts as no match (execOrNone): a finding may be
// missed, but a long line never fails the step's summary.
const JsRegex& tscPattern() {
  static const JsRegex re(R"(^(.*?)\((\d+),(\d+)\):\s+(error|warning)\s+([A-Za-z0-9]+):\s+(.*)$)");
  return re;
}
const JsRegex& pythonPattern() {
  static const JsRegex re(R"(^(.*?):(\d+):(?:(\d+):)?\s+(error|warning):\s+(.*)$)");
  return re;
}
const JsRegex& rustcHeaderPattern() {
  static const JsRegex re(R"(^(error|warning)(?:\[([A-Z0-9]+)\])?:\s+(.*)$)");
  return re;
}
const JsRegex& rustcLocationPattern() {
  static const JsRegex re(R"(^-->\s+(.*?):(\d+):(\d+)$)");
  return re;
}

// Digit runs longer than the integer type saturate.
std::int64_t number(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      return std::numeric_limits<std::int64_t>::max();
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string severityOf(const std::string& text) { return text == "warning" ? "warning" : "error"; }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string foldCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// One code point of UTF-8 at `pos` (the text is well formed).
char32_t codePointAt(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (pos + length > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t cp = b & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (s[pos + i] & 0x3F);
  return cp;
}

// "." of a pattern does not match these.
bool isLineTerminator(char32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029;
}

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  bool atEnd() const { return pos >= s.size(); }
  char32_t peek(std::size_t& length) const { return codePointAt(s, pos, length); }
  std::size_t skipSpace() {
    std::size_t count = 0;
    std::size_t length = 0;
    while (!atEnd() && js::isJsWhitespace(peek(length))) {
      pos += length;
      ++count;
    }
    return count;
  }
  std::string_view digits() {
    const std::size_t start = pos;
    while (!atEnd() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    return s.substr(start, pos - start);
  }
  bool literal(std::string_view word) {
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
};

struct EslintLocation {
  std::string_view line, column, severity, message;
  std::optional<std::string_view> rule;
};

// ESLint's location line "^\s*(\d+):(\d+)\s+(error|warning)\s+(.+?)(?:\s{2,}(\S+))?\s*$", read
// in one pass: the pattern backtracks quadratically over long runs of white space.
std::optional<EslintLocation> eslintLocation(std::string_view text) {
  Cursor c{text};
  EslintLocation out;
  c.skipSpace();
  out.line = c.digits();
  if (out.line.empty() || !c.literal(":")) return std::nullopt;
  out.column = c.digits();
  if (out.column.empty()) return std::nullopt;
  if (c.skipSpace() == 0) return std::nullopt;
  if (c.literal("error")) {
    out.severity = "error";
  } else if (c.literal("warning")) {
    out.severity = "warning";
  } else {
    return std::nullopt;
  }
  const std::size_t spaceStart = c.pos;
  const std::size_t spaces = c.skipSpace();
  if (spaces == 0) return std::nullopt;
  const std::string_view rest = text.substr(c.pos);
  // Where the text ends before its trailing white space, and where its last word begins.
  std::vector<std::size_t> starts;  // code point starts of `rest`
  for (std::size_t i = 0, length = 0; i < rest.size(); i += length) {
    starts.push_back(i);
    codePointAt(rest, i, length);
  }
  std::size_t end = rest.size();
  std::size_t k = starts.size();
  std::size_t length = 0;
  while (k > 0 && js::isJsWhitespace(codePointAt(rest, starts[k - 1], length))) end = starts[--k];
  if (end == 0) {
    // Only white space after the severity: the message takes one of its characters (the
    // pattern needs one), which trims to nothing.
    Cursor back{text.substr(spaceStart, c.pos - spaceStart)};
    std::size_t usable = 0, index = 0;
    for (std::size_t i = 0; i < back.s.size(); i += length, ++index) {
      if (index > 0 && !isLineTerminator(codePointAt(back.s, i, length))) ++usable;
      codePointAt(back.s, i, length);
    }
    if (usable == 0) return std::nullopt;
    out.message = {};
    return out;
  }
  const std::size_t endIndex = k;  // code points before the trailing white space
  std::size_t wordStart = endIndex;
  while (wordStart > 0 && !js::isJsWhitespace(codePointAt(rest, starts[wordStart - 1], length))) {
    --wordStart;
  }
  std::size_t gapStart = wordStart;
  while (gapStart > 0 && js::isJsWhitespace(codePointAt(rest, starts[gapStart - 1], length))) {
    --gapStart;
  }
  std::size_t messageEnd = end;
  if (wordStart > 0 && wordStart - gapStart >= 2 && gapStart >= 1) {
    messageEnd = starts[gapStart];
    out.rule = rest.substr(starts[wordStart], end - starts[wordStart]);
  }
  out.message = rest.substr(0, messageEnd);
  // "." stops at a line terminator: then the message cannot span the line.
  for (std::size_t i = 0; i < out.message.size(); i += length) {
    if (isLineTerminator(codePointAt(out.message, i, length))) return std::nullopt;
  }
  return out;
}

bool isFileLine(const std::string& trimmed) {
  if (trimmed.empty() || (trimmed[0] >= '0' && trimmed[0] <= '9')) return false;
  if (trimmed.find(' ') != std::string::npos) return false;
  std::size_t start = trimmed.size();
  auto alnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  while (start > 0 && alnum(trimmed[start - 1])) --start;
  return start < trimmed.size() && start > 0 && trimmed[start - 1] == '.';
}

std::string group(const JsRegex::Match& m, std::size_t i) { return m.groups[i].value_or(""); }

}  // namespace

std::vector<CodeDiagnostic> parseTscDiagnostics(std::string_view output) {
  std::vector<CodeDiagnostic> out;
  for (auto raw : splitLines(output)) {
    const std::string line = js::trim(raw);
    auto m = tscPattern().execOrNone(line);
    if (!m) continue;
    out.push_back({group(*m, 1), number(group(*m, 2)), number(group(*m, 3)),
                   severityOf(group(*m, 4)), group(*m, 5) + ": " + group(*m, 6), "tsc"});
  }
  return out;
}

std::vector<CodeDiagnostic> parsePythonDiagnostics(std::string_view output) {
  std::vector<CodeDiagnostic> out;
  for (auto raw : splitLines(output)) {
    const std::string line = js::trim(raw);
    auto m = pythonPattern().execOrNone(line);
    if (!m) continue;
    std::optional<std::int64_t> column;
    if (m->groups[3]) column = number(*m->groups[3]);
    out.push_back({group(*m, 1), number(group(*m, 2)), column, severityOf(group(*m, 4)),
                   group(*m, 5), "python"});
  }
  return out;
}

std::vector<CodeDiagnostic> parseEslintDiagnostics(std::string_view output) {
  std::vector<CodeDiagnostic> out;
  const std::string text = js::toWellFormed(foldCrLf(output));
  std::string file;
  for (auto line : splitLines(text)) {
    const std::string trimmed = js::trim(line);
    if (trimmed.empty()) {
      file.clear();
      continue;
    }
    if (!file.empty()) {
      if (auto loc = eslintLocation(line)) {
        std::string message = js::trim(loc->message);
        if (loc->rule) message += " (" + std::string(*loc->rule) + ")";
        out.push_back({file, number(loc->line), number(loc->column), std::string(loc->severity),
                       std::move(message), "eslint"});
        continue;
      }
    }
    if (isFileLine(trimmed)) file = trimmed;
  }
  return out;
}

std::vector<CodeDiagnostic> parseRustcDiagnostics(std::string_view output) {
  std::vector<CodeDiagnostic> out;
  const std::string text = foldCrLf(output);
  std::optional<std::pair<std::string, std::string>> pending;  // severity, message
  for (auto raw : splitLines(text)) {
    const std::string line = js::trim(raw);
    if (auto h = rustcHeaderPattern().execOrNone(line)) {
      std::string message = h->groups[2] ? *h->groups[2] + ": " + group(*h, 3) : group(*h, 3);
      pending.emplace(severityOf(group(*h, 1)), std::move(message));
      continue;
    }
    if (!pending) continue;
    if (auto loc = rustcLocationPattern().execOrNone(line)) {
      out.push_back({group(*loc, 1), number(group(*loc, 2)), number(group(*loc, 3)), pending->first,
                     pending->second, "rustc"});
      pending.reset();
    }
  }
  return out;
}

std::vector<CodeDiagnostic> parseDiagnostics(std::string_view output) {
  std::vector<CodeDiagnostic> out;
  std::set<std::string> seen;
  for (auto* parser : {&parseTscDiagnostics, &parseEslintDiagnostics, &parsePythonDiagnostics,
                       &parseRustcDiagnostics}) {
    for (auto& d : parser(output)) {
      std::string key = d.file + ":" + std::to_string(d.line) + ":" +
                        std::to_string(d.column.value_or(0)) + ":" + d.message;
      if (!seen.insert(std::move(key)).second) continue;
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::optional<std::string> formatDiagnosticsSummary(const std::vector<CodeDiagnostic>& findings) {
  if (findings.empty()) return std::nullopt;
  std::size_t errors = 0, warnings = 0;
  for (const auto& d : findings) (d.severity == "warning" ? warnings : errors) += 1;
  std::string out =
      "Kod tanıları: " + std::to_string(errors) + " hata, " + std::to_string(warnings) + " uyarı";
  for (std::size_t i = 0; i < findings.size() && i < 5; ++i) {
    const auto& d = findings[i];
    out += "\n- [" + std::string(d.severity == "warning" ? "WARNING" : "ERROR") + "] " + d.file +
           ":" + std::to_string(d.line);
    if (d.column && *d.column != 0) out += ":" + std::to_string(*d.column);
    out += " — " + d.message;
  }
  if (findings.size() > 5) {
    out += "\n... ve " + std::to_string(findings.size() - 5) + " diğer tanı.";
  }
  return out;
}

}  // namespace vm::workspace
