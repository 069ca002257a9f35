#pragma once
// Which coding-agent CLIs this computer has: found on the search path, asked for their version
// and models, and checked for a sign-in. One code path for `status` and the office's `hello`.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/process.h"
#include "runner/office/wire_types.h"

namespace boost::asio {
class io_context;
}

namespace vm {
class Scheduler;
}

namespace vm::agents {

using DetectedCli = vm::office::DetectedCli;

struct DetectOptions {
  std::optional<vm::proc::Env> env;            // default: the process's environment
  std::optional<std::string> home;             // default: the user's home folder
  std::optional<vm::proc::Platform> platform;  // default: the running one
  std::chrono::milliseconds versionTimeout{10000};
  std::chrono::milliseconds modelsTimeout{15000};
  // After a probe's kill, how long its pipes may stay open before the probe gives up on them
  // (a grandchild that left the process group can hold them for ever).
  std::chrono::milliseconds killGrace{5000};
  std::size_t versionOutputCap = 64 * 1024;       // bytes kept of a `--version` run
  std::size_t modelsOutputCap = 4 * 1024 * 1024;  // bytes kept of `codex debug models`
};

// The CLIs that are programs, in report order ("api" is the node's own loop, never looked up).
const std::vector<std::string>& cliNames();

// The environment CLIs are looked up and run in: on Windows the given one; elsewhere its PATH
// followed by the usual per-user install folders.
vm::proc::Env cliSearchEnv(vm::proc::Env env, const std::string& home,
                           vm::proc::Platform platform = vm::proc::currentPlatform());

// The version in a `--version` output: the first "1.2", "1.2.3" or "1.2.3-beta.1" run, else the
// trimmed text; cut to 40 characters; "?" when empty.
std::string versionFromOutput(std::string_view output);

// Whether the CLI's own login files or key variables are present.
bool isSignedIn(const std::string& name, const vm::proc::Env& env, const std::string& home,
                vm::proc::Platform platform = vm::proc::currentPlatform());

// The listed model slugs of a `codex debug models` output, by priority.
std::vector<std::string> parseCodexModels(std::string_view output);

// Whether the office accepts this model id in `hello` (^[a-z0-9][a-z0-9._-]{0,79}$).
bool isReportableModelId(std::string_view id);

// Blocking: probes every CLI found at the same time and returns them in report order. Never
// throws for a CLI's sake: what cannot be learnt is left out or reported as unknown.
std::vector<DetectedCli> detectClis(const DetectOptions& options = {});

// Runs `<command> <leadingArgs...> --version` without blocking, killed after `timeout` (timed by
// `scheduler`), and calls `done` on the io thread with the version of its output ("?" when it
// says none).
void probeCliVersion(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                     const std::string& command, const std::vector<std::string>& leadingArgs,
                     const vm::proc::Env& env, std::chrono::milliseconds timeout,
                     std::function<void(std::string)> done);

// "<name> <version>", with " (giriş yok)" when not signed in.
std::string cliLine(const DetectedCli& cli);

}  // namespace vm::agents
