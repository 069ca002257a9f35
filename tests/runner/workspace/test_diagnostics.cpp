// Compiler-output diagnostics: real tool outputs as fixtures, the pattern edge cases, and lines
// long enough to make a backtracking pattern engine give up.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/text/json.h"
#include "common/text/jstext.h"
#include "runner/workspace/diagnostics.h"

namespace vm::workspace {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VM_SOURCE_DIR) + "/tests/runner/workspace/fixtures/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string show(const CodeDiagnostic& d) {
  return d.source + " " + d.severity + " " + d.file + ":" + std::to_string(d.line) + ":" +
         (d.column ? std::to_string(*d.column) : "-") + " " + d.message;
}

std::vector<std::string> shown(const std::vector<CodeDiagnostic>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(show(d));
  return out;
}

using Lines = std::vector<std::string>;

TEST(Diagnostics, RealToolOutputs) {
  EXPECT_EQ(shown(parseDiagnostics(fixture("tsc.txt"))),
            (Lines{"tsc error src/app.ts:1:7 TS2322: Type 'string' is not assignable to type "
                   "'number'.",
                   "tsc error src/app.ts:5:7 TS2345: Argument of type 'number' is not assignable "
                   "to parameter of type 'string'.",
                   "tsc error src/app.ts:6:14 TS2304: Cannot find name 'missingName'."}));
  const std::string lib = "/tmp/mv/tools/proj/lib/";
  EXPECT_EQ(
      shown(parseDiagnostics(fixture("eslint.txt"))),
      (Lines{
          "eslint error " + lib + "other.js:2:20 Expected '===' and instead saw '==' (eqeqeq)",
          "eslint error " + lib + "util.js:2:7 Expected '===' and instead saw '==' (eqeqeq)",
          "eslint error " + lib + "util.js:2:15 Unexpected 'debugger' statement (no-debugger)",
          "eslint warning " + lib + "util.js:3:10 'f' is defined but never used (no-unused-vars)",
          "eslint warning " + lib + "util.js:3:12 'x' is defined but never used (no-unused-vars)",
          "eslint error " + lib + "util.js:3:24 'y' is not defined (no-undef)"}));
  EXPECT_EQ(
      shown(parseDiagnostics(fixture("gcc.txt"))),
      (Lines{"python warning bad.c:4:12 format ‘%d’ expects argument of type ‘int’, but "
             "argument 2 has type ‘char *’ [-Wformat=]",
             "python error bad.c:5:10 ‘undefined_thing’ undeclared (first use in this function)",
             "python warning bad.c:3:7 unused variable ‘unused’ [-Wunused-variable]"}));
  EXPECT_EQ(shown(parseDiagnostics(fixture("rustc.txt"))),
            (Lines{"rustc error bad.rs:4:20 E0425: cannot find value `y` in this scope",
                   "rustc error bad.rs:2:18 E0308: mismatched types"}));
  EXPECT_EQ(
      shown(parseDiagnostics(fixture("mypy.txt"))),
      (Lines{"python error app/models.py:12:- Incompatible types in assignment (expression "
             "has type \"str\", variable has type \"int\")  [assignment]",
             "python error app/models.py:30:9 Argument 1 to \"save\" of \"Store\" has "
             "incompatible type \"None\"; expected \"str\"  [arg-type]",
             "python warning app/views.py:4:1 unused \"type: ignore\" comment  [unused-ignore]"}));
}

TEST(Diagnostics, LineShapes) {
  struct Case {
    const char* output;
    Lines expected;
  };
  const Case cases[] = {
      {"  src/a.ts(3,4): error TS1: bad\r", {"tsc error src/a.ts:3:4 TS1: bad"}},
      {"src/f(1).ts(2,3): warning X9: w", {"tsc warning src/f(1).ts:2:3 X9: w"}},
      {"(2,3): error TS5: no file", {"tsc error :2:3 TS5: no file"}},
      {"C:\\p\\a.ts(1,2): error TS2: d", {"tsc error C:\\p\\a.ts:1:2 TS2: d"}},
      {"a.py:7: error: no column", {"python error a.py:7:- no column"}},
      {"a.py:7:0: warning: zero", {"python warning a.py:7:0 zero"}},
      {"C:\\x\\a.py:1:2: error: drive", {"python error C:\\x\\a.py:1:2 drive"}},
      {"a.c:1:2 - error TS1: dash", {}},
      {"a.py:1: ERROR: upper", {}},
      {"x.js\n1:2  error  no file above  rule", {"eslint error x.js:1:2 no file above (rule)"}},
      {"1:2  error  before any file  rule", {}},
      {"x.js\n\n1:2  error  after a blank  rule", {}},
      {"x.js\n\nmy file.js\n1:2  error  spaced path  rule", {}},
      {"x.js\n  1:2  error  one space rule", {"eslint error x.js:1:2 one space rule"}},
      {"x.js\r\n  1:2  warning  crlf  r1\r\n", {"eslint warning x.js:1:2 crlf (r1)"}},
      {"error[E1]: first\nerror[E2]: second\n --> m.rs:1:2\n --> m.rs:3:4",
       {"rustc error m.rs:1:2 E2: second"}},
      {"warning: no location", {}},
      {"error[e1]: lower code\n --> m.rs:1:2", {}},
      {"a.py:1:2: error: same\na.py:1:2: error: same\na.py:1:2: error: other",
       {"python error a.py:1:2 same", "python error a.py:1:2 other"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parseDiagnostics(c.output)), c.expected) << c.output;
}

TEST(Diagnostics, Summary) {
  EXPECT_EQ(formatDiagnosticsSummary({}), std::nullopt);
  std::vector<CodeDiagnostic> list;
  for (int i = 1; i <= 5; ++i) {
    list.push_back({"f.ts", i,
                    i == 2   ? std::optional<std::int64_t>()
                    : i == 3 ? 0
                             : i,
                    i == 4 ? "warning" : "error", "m" + std::to_string(i), "tsc"});
  }
  const std::string five =
      "Kod tanıları: 4 hata, 1 uyarı\n- [ERROR] f.ts:1:1 — m1\n- [ERROR] f.ts:2 — m2\n"
      "- [ERROR] f.ts:3 — m3\n- [WARNING] f.ts:4:4 — m4\n- [ERROR] f.ts:5:5 — m5";
  EXPECT_EQ(formatDiagnosticsSummary(list), five);
  list.push_back({"g.ts", 9, 9, "warning", "m6", "tsc"});
  EXPECT_EQ(
      formatDiagnosticsSummary(list),
      "Kod tanıları: 4 hata, 2 uyarı" + five.substr(five.find('\n')) + "\n... ve 1 diğer tanı.");
}

// The location line is read without the pattern engine; JavaScript's own RegExp is the oracle.
TEST(Diagnostics, EslintLocationsAsJavaScriptReadsThem) {
  auto cases = json::parse(fixture("eslint_location_oracle.json"));
  ASSERT_TRUE(cases && cases->size() > 1000);
  for (const auto& c : *cases) {
    const std::string line = c["line"];
    auto found = parseEslintDiagnostics("x.js\n" + line);
    if (c["m"].is_null()) {
      EXPECT_TRUE(found.empty()) << json::dump(c);
      continue;
    }
    const Json& m = c["m"];
    std::string message = js::trim(m[3].get<std::string>());
    if (!m[4].is_null()) message += " (" + m[4].get<std::string>() + ")";
    ASSERT_EQ(found.size(), 1u) << json::dump(c);
    EXPECT_EQ(found[0].line, std::stoll(m[0].get<std::string>())) << json::dump(c);
    EXPECT_EQ(found[0].column, std::stoll(m[1].get<std::string>())) << json::dump(c);
    EXPECT_EQ(found[0].severity, m[2].get<std::string>()) << json::dump(c);
    EXPECT_EQ(found[0].message, message) << json::dump(c);
  }
}

// The whole captured output may be one line: every parser must answer, and quickly.
TEST(Diagnostics, LongLinesNeverFailOrHang) {
  const auto started = std::chrono::steady_clock::now();
  const std::string spaces(32768, ' ');
  const std::string eslint = "x.js\n1:2  error  msg" + spaces + "x" + spaces + "rule" + spaces;
  auto found = parseDiagnostics(eslint);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message, "msg" + spaces + "x (rule)");
  EXPECT_EQ(parseDiagnostics("x.js\n1:2  error" + spaces).size(), 1u);
  EXPECT_EQ(parseDiagnostics("x.js\n1:2  error" + spaces + "a" + spaces + "\r").size(), 1u);
  std::string mixed = "a.ts(1,2): error TS1: ";
  for (int i = 0; i < 3000; ++i) mixed += "(1,2): x :1:2: y ";
  EXPECT_EQ(parseDiagnostics(mixed + "\n" + std::string(32768, '(')).size(), 1u);
  // Not a timing assertion: a hang would never get here within the test's time-out.
  (void)started;
}

}  // namespace
}  // namespace vm::workspace
