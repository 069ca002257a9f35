#pragma once
// Turns one validated turn body into a concrete CLI invocation: its arguments, standard input,
// environment and the files that carry the office tool endpoint and the turn's rule hooks.
// Blocking (writes files); every temporary path goes onto the turn's clean-up list the moment it
// exists, so a failure half way leaves nothing behind once the list is removed.
#include <optional>
#include <string>
#include <vector>

#include "common/sys/process.h"
#include "runner/agents/cli_args.h"

namespace vm::agents {

struct PrepareOptions {
  std::string workRoot;
  DeviceLevel level = DeviceLevel::Read;
  vm::proc::Platform platform = vm::proc::currentPlatform();
  std::string userHome;
  std::string execPath;  // the program the hook commands run (this runner)
  std::optional<std::string> cardsDir;
  vm::proc::Env env;     // the base environment of the CLI (cliSearchEnv)
  std::string tempRoot;  // where temporary folders go; empty: the system's
};

struct PreparedTurn {
  std::vector<std::string> args;
  std::optional<std::string> stdinText;  // nullopt: nothing written
  vm::proc::Env env;
  std::optional<std::string> gemini;  // agy specialists: the overlay's .gemini folder
  // Paths the CLI may still need after it exits (codex starts its notify program as it ends and
  // does not wait for it): removed a grace period after the turn.
  std::vector<std::string> lateCleanup;
};

// `cli` is "agy", "claude", "pi", or anything else for codex. Throws TurnSetupError for the
// turn's own limits and anything else for a failure to prepare; `cleanup` keeps what was made.
PreparedTurn prepareTurn(const std::string& cli, const RunBody& body, const std::string& workDir,
                         const PrepareOptions& options, std::vector<std::string>& cleanup);

// Removes every path, in order, recursively; missing paths and failures are ignored.
void removeCleanupPaths(const std::vector<std::string>& cleanup);

}  // namespace vm::agents
