// Pipe mode's line discipline and line ends, and the choice of the shell program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "runner/workspace/shell_process.h"
#include "support/temp_dir.h"

namespace vm::workspace {
namespace {
namespace fs = std::filesystem;
using Echoes = std::vector<std::string>;

TEST(LineDiscipline, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;  // one write each
    Echoes echoes;                    // of all writes, in order
    std::string toShell;
    std::string pending;
  };
  const std::vector<Case> cases = {
      {"enter sends the line", {"ls\r"}, {"l", "s", "\r\n"}, "ls\n", ""},
      {"CR LF gives two lines", {"a\r\n"}, {"a", "\r\n", "\r\n"}, "a\n\n", ""},
      {"backspace with nothing pending", {"\x7f\b"}, {}, "", ""},
      {"backspace removes a whole emoji", {"x😀\x7f"}, {"x", "😀", "\b \b"}, "", "x"},
      {"backspace (0x08) too", {"ab\b\r"}, {"a", "b", "\b \b", "\r\n"}, "a\n", ""},
      {"ctrl-c drops the line and sends nothing",
       {"sleep\x03"},
       {"s", "l", "e", "e", "p", "^C\r\n"},
       "",
       ""},
      {"tab and ctrl-d are dropped", {"a\t\x04"}, {"a"}, "", "a"},
      {"an arrow key loses its escape", {"\x1b[A"}, {"[", "A"}, "", "[A"},
      {"the line spans writes",
       {"ec", "ho ", "ü\n"},
       {"e", "c", "h", "o", " ", "ü", "\r\n"},
       "echo ü\n",
       ""},
      {"empty input", {""}, {}, "", ""},
  };
  for (const auto& c : cases) {
    LineDiscipline discipline;
    Echoes echoes;
    std::string toShell;
    for (const auto& input : c.inputs) {
      auto step = discipline.feed(input);
      echoes.insert(echoes.end(), step.echoes.begin(), step.echoes.end());
      toShell += step.toShell;
    }
    EXPECT_EQ(echoes, c.echoes) << c.name;
    EXPECT_EQ(toShell, c.toShell) << c.name;
    EXPECT_EQ(discipline.pending(), c.pending) << c.name;
  }
}

TEST(LineEnds, EveryLineFeedBecomesCrLf) {
  EXPECT_EQ(toTerminalLineEnds("a\nb\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(toTerminalLineEnds("\n\n"), "\r\n\r\n");
  EXPECT_EQ(toTerminalLineEnds("progress\rdone"), "progress\rdone");
  EXPECT_EQ(toTerminalLineEnds("\r\r\n"), "\r\r\n");
}

class ShellChoiceTest : public ::testing::Test {
 protected:
  vm::test::TempDir temp_;

  void SetUp() override { dir_ = temp_.path(); }
  fs::path dir_;
};

TEST_F(ShellChoiceTest, UnixTakesTheFirstExistingOfShellBashSh) {
  std::ofstream(dir_ / "zsh") << "";
  auto own = chooseShell(true, {{"SHELL", (dir_ / "zsh").string()}}, proc::Platform::linux);
  EXPECT_EQ(own.program, (dir_ / "zsh").string());
  EXPECT_EQ(own.args, std::vector<std::string>{"-l"});
  EXPECT_EQ(own.baseName, "zsh");

  const std::string fallback = fs::exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  for (const proc::Env& env :
       {proc::Env{{"SHELL", (dir_ / "gone").string()}}, proc::Env{{"SHELL", ""}}, proc::Env{},
        proc::Env{{"SHELL", dir_.string()}}}) {
    auto choice = chooseShell(false, env, proc::Platform::linux);
    EXPECT_EQ(choice.program, fallback);
    EXPECT_EQ(choice.args, std::vector<std::string>{"-s"});
  }
}

TEST_F(ShellChoiceTest, WindowsFallsBackToPowershell) {
  auto plain = chooseShell(true, {{"PATH", dir_.string()}}, proc::Platform::win32);
  EXPECT_EQ(plain.program, "powershell.exe");
  EXPECT_EQ(plain.baseName, "powershell.exe");
  EXPECT_EQ(plain.args, std::vector<std::string>{"-NoLogo"});

  // Found pwsh is taken by its full path; a Windows path cannot exist here, so only the
  // arguments of pipe mode are checked.
  auto pipe = chooseShell(false, {}, proc::Platform::win32);
  EXPECT_EQ(pipe.args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-Command", "-"}));
}

}  // namespace
}  // namespace vm::workspace
