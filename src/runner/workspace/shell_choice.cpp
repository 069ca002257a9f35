// Which program runs the office's shells: PowerShell on Windows, the user's own shell elsewhere.
#include <sys/stat.h>

#include <filesystem>

#include "runner/workspace/shell_process.h"

namespace vm::workspace {
namespace {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string baseNameOf(const std::string& program) {
  auto cut = program.find_last_of("/\\");
  return cut == std::string::npos ? program : program.substr(cut + 1);
}

}  // namespace

ShellChoice chooseShell(bool pty, const vm::proc::Env& env, vm::proc::Platform platform) {
  ShellChoice choice;
  if (platform == vm::proc::Platform::win32) {
    auto pwsh = vm::proc::findOnPath("pwsh", env, platform);
    choice.program = pwsh ? *pwsh : "powershell.exe";
    choice.args = pty ? std::vector<std::string>{"-NoLogo"}
                      : std::vector<std::string>{"-NoLogo", "-NoProfile", "-Command", "-"};
  } else {
    std::vector<std::string> candidates;
    if (auto it = env.find("SHELL"); it != env.end() && !it->second.empty()) {
      candidates.push_back(it->second);
    }
    candidates.push_back("/bin/bash");
    candidates.push_back("/bin/sh");
    for (const auto& candidate : candidates) {
      if (!isRegularFile(candidate)) continue;
      // The shell starts in another folder: a relative SHELL must still name the same file.
      choice.program = std::filesystem::absolute(candidate).string();
      choice.args = {pty ? "-l" : "-s"};
      break;
    }
    if (choice.program.empty()) choice.program = "/bin/sh";
  }
  choice.baseName = baseNameOf(choice.program);
  return choice;
}

}  // namespace vm::workspace
