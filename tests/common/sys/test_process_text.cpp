// The parts of process handling that start nothing: PATH lookup, environment scrubbing, the
// batch-file command line and output capping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/sys/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vm::proc;

namespace {

class TempDir : public vm::test::TempDir {
 public:
  fs::path file(const std::string& rel, mode_t mode) const {
    fs::path p = path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
};

}  // namespace

TEST(ProcessFindOnPath, PosixTakesOnlyExecutableRegularFiles) {
  TempDir t;
  fs::create_directories(t.path() / "dirs" / "tool");  // a folder named like the program
  t.file("plain/tool", 0644);                          // not executable
  auto good = t.file("bin/tool", 0755);
  std::string base = t.path().string();
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {base + "/dirs:" + base + "/plain:" + base + "/bin", good.string()},
      {"::" + base + "/bin/:", good.string()},  // empty parts, trailing slash
      {"\"" + base + "/bin\"", good.string()},  // quoted entry
      {base + "/dirs:" + base + "/plain", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findOnPath("tool", Env{{"PATH", c.path}}, Platform::linux), c.expected) << c.path;
  }
  // "Path" is the fallback when PATH is absent.
  EXPECT_EQ(findOnPath("tool", Env{{"Path", base + "/bin"}}, Platform::linux), good.string());
}

TEST(ProcessFindOnPath, WindowsCandidatesFollowPathextOrder) {
  Env env{{"PATH", "C:\\bin;;\"C:\\Program Files\\nodejs\""}};
  std::vector<std::string> expected = {
      "C:\\bin\\claude.com",
      "C:\\bin\\claude.exe",
      "C:\\bin\\claude.bat",
      "C:\\bin\\claude.cmd",
      "C:\\Program Files\\nodejs\\claude.com",
      "C:\\Program Files\\nodejs\\claude.exe",
      "C:\\Program Files\\nodejs\\claude.bat",
      "C:\\Program Files\\nodejs\\claude.cmd",
  };
  EXPECT_EQ(pathCandidates("claude", env, Platform::win32), expected);

  env["PATHEXT"] = ".EXE;;.Cmd";
  EXPECT_EQ(pathCandidates("claude", env, Platform::win32),
            (std::vector<std::string>{"C:\\bin\\claude.exe", "C:\\bin\\claude.cmd",
                                      "C:\\Program Files\\nodejs\\claude.exe",
                                      "C:\\Program Files\\nodejs\\claude.cmd"}));
  // Elsewhere the name is taken as it is and ":" separates.
  EXPECT_EQ(pathCandidates("claude", Env{{"PATH", "/a:/b"}}, Platform::darwin),
            (std::vector<std::string>{"/a/claude", "/b/claude"}));
}

TEST(ProcessEnv, ScrubRemovesExactlyTheLoaderVariables) {
  Env env{{"LD_PRELOAD", "x"},
          {"LD_LIBRARY_PATH", "x"},
          {"DYLD_INSERT_LIBRARIES", "x"},
          {"DYLD_LIBRARY_PATH", "x"},
          {"BASH_ENV", "x"},
          {"ld_preload", "kept"},
          {"PATH", "/bin"}};
  EXPECT_EQ(scrubChildEnv(env), (Env{{"PATH", "/bin"}, {"ld_preload", "kept"}}));
}

TEST(ProcessEnv, TakeEnvReadsAndRemoves) {
  ::setenv("VM_TEST_TAKE", "secret", 1);
  EXPECT_EQ(takeEnv("VM_TEST_TAKE"), "secret");
  EXPECT_EQ(::getenv("VM_TEST_TAKE"), nullptr);
  EXPECT_EQ(currentEnv().count("VM_TEST_TAKE"), 0u);
  EXPECT_EQ(takeEnv("VM_TEST_TAKE"), std::nullopt);
}

namespace {

// What cmd.exe does to the line: a caret makes the next character literal.
std::string uncaret(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// The Microsoft C runtime's reading of one argument.
std::string crtParse(std::string_view s) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    while (i < s.size() && s[i] == '\\') ++n, ++i;
    if (i < s.size() && s[i] == '"') {
      out.append(n / 2, '\\');
      if (n % 2) {
        out.push_back('"');
      } else {
        quoted = !quoted;
      }
      ++i;
    } else {
      out.append(n, '\\');
      if (i < s.size()) out.push_back(s[i++]);
    }
  }
  EXPECT_FALSE(quoted) << s;
  return out;
}

}  // namespace

TEST(ProcessWindowsCmdLine, EscapesCommandAndArguments) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"C:/Program Files/nodejs/claude.cmd", {}, "C:\\Program^ Files\\nodejs\\claude.cmd"},
      {"C:\\a\\.\\b\\..\\x(1).bat", {"plain"}, "C:\\a\\x^(1^).bat ^^^\"plain^^^\""},
      {"x.cmd", {"a\"b"}, "x.cmd ^^^\"a\\^^^\"b^^^\""},
      {"x.cmd", {"dir\\"}, "x.cmd ^^^\"dir\\\\^^^\""},
      {"x.cmd", {"a^b", ""}, "x.cmd ^^^\"a^^^^b^^^\" ^^^\"^^^\""},
      {"x.cmd", {"50%", "&|<>"}, "x.cmd ^^^\"50^^^%^^^\" ^^^\"^^^&^^^|^^^<^^^>^^^\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCmdLine(c.command, c.args), c.line);
}

TEST(ProcessWindowsCmdLine, ArgumentsSurviveCmdAndCrtUnchanged) {
  const std::vector<std::string> args = {"a\"b",           "ends\\", "ends\\\\\\", "two\\\\\"quote",
                                         "three\\\\\\\"q", "\"",     "\\\"",       "with space",
                                         "%PATH%",         "!x!",    "a^b",        "*?",
                                         "(x)[y];z,w",     "`tick`", "ünïcode",    ""};
  std::string line = windowsCmdLine("C:\\tools\\cli.cmd", args);
  // cmd strips one caret layer while parsing the line and one more when the batch file passes
  // %* on; then the C runtime splits the arguments.
  std::string passed = uncaret(uncaret(line));
  std::vector<std::string> parsed;
  std::size_t pos = passed.find(' ');  // after the command part
  ASSERT_NE(pos, std::string::npos);
  std::string rest = passed.substr(pos + 1);
  // Each argument is one quoted token: split on the blanks outside quotes.
  bool quoted = false;
  std::string token;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ' ' && !quoted) {
      parsed.push_back(crtParse(token));
      token.clear();
      continue;
    }
    if (c == '\\') {
      std::size_t n = 0;
      while (i < rest.size() && rest[i] == '\\') token.push_back(rest[i++]), ++n;
      if (i < rest.size() && rest[i] == '"' && n % 2 == 0) quoted = !quoted;
      if (i < rest.size()) token.push_back(rest[i]);
      continue;
    }
    if (c == '"') quoted = !quoted;
    token.push_back(c);
  }
  parsed.push_back(crtParse(token));
  EXPECT_EQ(parsed, args);
}

TEST(ProcessWindowsCmdLine, RefusesLineBreaksOnlyForBatchFiles) {
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    try {
      windowsCmdLine("x.cmd", {"ok", bad});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Windows .cmd kabuğuna satır sonu içeren argüman verilemez");
    }
  }
  EXPECT_TRUE(isWindowsBatchFile("C:\\x\\TOOL.Bat"));
  EXPECT_TRUE(isWindowsBatchFile("tool.CMD"));
  EXPECT_FALSE(isWindowsBatchFile("tool.exe"));
  EXPECT_FALSE(isWindowsBatchFile("cmd"));
}

TEST(ProcessCapText, CutsAtTheByteCapWithANote) {
  std::string big(70000, 'a');
  std::string capped = capText(big, 65536);
  EXPECT_EQ(capped, std::string(65536, 'a') + "\n… (4464 bayt kırpıldı)");
  EXPECT_EQ(capText("short", 5), "short");
  // A character cut in the middle becomes U+FFFD.
  EXPECT_EQ(capText("éé", 3), "é\xEF\xBF\xBD\n… (1 bayt kırpıldı)");
}
