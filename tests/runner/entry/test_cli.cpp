#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "runner/cli.h"
#include "runner/run.h"

namespace vm::runner {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // expected; "!flag" entries are flags
  std::string error;                          // expected start of the error, or empty
};

TEST(EntryCli, ParsesLikeNodesStrictParser) {
  const std::vector<ParseCase> cases = {
      {{}, {}, ""},
      {{"--work-root", "/w", "--max-turns", "3"}, {{"work-root", "/w"}, {"max-turns", "3"}}, ""},
      {{"--max-turns=4"}, {{"max-turns", "4"}}, ""},
      {{"--max-turns", "1", "--max-turns", "5"}, {{"max-turns", "5"}}, ""},
      {{"--work-root="}, {{"work-root", ""}}, ""},
      {{"--work-root=-x"}, {{"work-root", "-x"}}, ""},
      {{"--work-root", "-"}, {{"work-root", "-"}}, ""},
      {{"--allow-terminal"}, {{"!allow-terminal", ""}}, ""},
      {{"--allow-terminal", "--allow-terminal"}, {{"!allow-terminal", ""}}, ""},
      {{"--work-root", "-x"}, {}, "Option '--work-root' argument is ambiguous"},
      {{"--work-root", "--max-turns"}, {}, "Option '--work-root' argument is ambiguous"},
      {{"--work-root"}, {}, "Option '--work-root <value>' argument missing"},
      {{"--allow-terminal=yes"}, {}, "Option '--allow-terminal' does not take an argument"},
      {{"--allow-terminal=", "x"}, {}, "Option '--allow-terminal' does not take an argument"},
      {{"--foo"}, {}, "Unknown option '--foo'"},
      {{"--foo=1"}, {}, "Unknown option '--foo'"},
      {{"-x"}, {}, "Unknown option '-x'"},
      {{"-abc"}, {}, "Unknown option '-a'"},
      {{"extra"}, {}, "Unexpected argument 'extra'"},
      {{"-"}, {}, "Unexpected argument '-'"},
      {{"--allow-terminal", "yes"}, {}, "Unexpected argument 'yes'"},
      {{"--", "x"}, {}, "Unexpected argument 'x'"},
      {{"--"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = parseOptions(c.args, runOptions());
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<ParseError>(result));
      EXPECT_EQ(std::get<ParseError>(result).message.rfind(c.error, 0), 0u)
          << std::get<ParseError>(result).message;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ParsedOptions>(result))
        << std::get<ParseError>(result).message;
    const auto& parsed = std::get<ParsedOptions>(result);
    std::map<std::string, std::string> seen = parsed.values;
    for (const auto& [flag, on] : parsed.flags) seen["!" + flag] = "";
    EXPECT_EQ(seen, c.values);
  }
}

TEST(EntryCli, NumericTextReadsWholeNumbersOnly) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"16", 16},  {" 16 ", 16}, {"\t2\n", 2}, {"", 0},    {"   ", 0}, {"0x10", 16}, {"0o7", 7},
      {"0b11", 3}, {"2.5", 2.5}, {"1e1", 10},  {"-3", -3}, {"+4", 4},  {".5", 0.5},  {"5.", 5},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseNumericText(text), value) << text;
  for (const char* text : {"abc", "12abc", "0x", "1 2", "--1", "0x1.5", "1_000", "-0x10"})
    EXPECT_TRUE(std::isnan(parseNumericText(text))) << text;
}

TEST(EntryCli, ExtensionBridgePortFromTheEnvironment) {
  EXPECT_EQ(extensionBridgePort(std::nullopt), 18792);
  EXPECT_EQ(extensionBridgePort("abc"), 18792);
  EXPECT_EQ(extensionBridgePort("-1"), 18792);
  EXPECT_EQ(extensionBridgePort("1.5"), 18792);
  EXPECT_EQ(extensionBridgePort(""), 0);
  EXPECT_EQ(extensionBridgePort(" "), 0);
  EXPECT_EQ(extensionBridgePort("0"), 0);
  EXPECT_EQ(extensionBridgePort(" 20000 "), 20000);
  EXPECT_EQ(extensionBridgePort("0x4e20"), 20000);
  EXPECT_EQ(extensionBridgePort("1e3"), 1000);
  EXPECT_EQ(extensionBridgePort("Infinity"), 18792);
  EXPECT_GT(extensionBridgePort("70000"), 65535);  // listening fails, then a free port
}

struct CommandCase {
  std::vector<std::string> args;
  int code;
  bool usage;  // the usage text on standard error
};

TEST(EntryCli, SubCommandSelectionAndUsage) {
  const std::vector<CommandCase> cases = {
      {{}, 0, true},
      {{"help"}, 0, true},
      {{"--help"}, 0, true},
      {{"foo"}, 2, true},
      {{"--url", "x", "pair"}, 2, true},
      {{"pair"}, 2, true},
      {{"pair", "--url", "https://x.example"}, 2, true},
      {{"pair", "--url", "https://x.example", "--code="}, 2, true},
      {{"pair", "--code", "ABC"}, 2, true},
      {{"pair", "--url", "https://x.example", "--code", "ABC", "--bogus"}, 1, false},
      {{"status", "--verbose"}, 1, false},
      {{"status", "now"}, 1, false},
      {{"run", "--allow-terminal=1"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    EntryContext context;
    context.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    context.home = "/nonexistent-home";
    context.runSeams = [](boost::asio::io_context&) { return RunSeams{}; };
    context.out = &out;
    context.err = &err;
    EXPECT_EQ(runCommandLine(c.args, context), c.code);
    EXPECT_EQ(err.str() == kUsage, c.usage) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace vm::runner
