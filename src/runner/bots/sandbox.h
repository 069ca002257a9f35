#pragma once
// The namespaces a bot child and a bot browser run in (bubblewrap): their own user, PID, mount,
// IPC, UTS and network view, a file view of only what they need, bounded memory, and death
// with the runner. Without them bots do not run: there is no open fallback.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sys/process.h"

namespace vm::bots {

// Why this machine cannot sandbox a bot, as the text the user sees (with what to do); nullopt
// when the tools are present and user namespaces are not switched off. Cheap: looks up two
// programs and reads two kernel settings.
std::optional<std::string> sandboxProblem(const vm::proc::Env& env);
std::optional<std::string> sandboxProblem();

// The text of a sandbox that could not be started (bwrap's own complaint after it).
std::string sandboxFailedText(const std::string& detail);

struct SandboxSpec {
  std::vector<std::string> readOnly;  // bound read-only at the same path
  std::vector<std::string> writable;  // bound writable at the same path
  // Bound read-only when they exist (device-specific files such as fonts or policies).
  std::vector<std::string> readOnlyIfPresent;
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment inside
  std::uint64_t memoryBytes = 0;  // writable memory per process (RLIMIT_DATA); 0: unbounded
  std::string cwd;                // working folder inside; empty: /
};

// The command that runs `command args` inside the sandbox of `spec`; the first element is the
// program to start. Throws when bwrap or prlimit is not found.
std::vector<std::string> sandboxCommand(const SandboxSpec& spec, const std::string& command,
                                        const std::vector<std::string>& args);

}  // namespace vm::bots
