#pragma once
// One agent turn that the office asks for with `run`: either handed to the node's own API loop or
// run with one installed coding-agent CLI in the agent's work folder, its output streamed back as
// run events, with heartbeats, the time limit, cancellation and clean-up. A turn always ends with
// exactly one `exit` or `error` event, and completes only after its process tree was signalled
// and its temporary files removed.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/office/engines.h"

namespace boost::asio {
class io_context;
}
namespace vm {
class Scheduler;
}

namespace vm::agents {

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{20000};
inline constexpr std::size_t kErrorMax = 4000;
inline constexpr int kKilledExitCode = 137;

// The resolved CLI: its program file and the arguments placed before the turn's own.
struct CliCommand {
  std::string command;
  std::vector<std::string> args;
};

using vm::office::ApiTurnFn;
using vm::office::EmitFn;

struct TurnRunnerSetup {
  // The runner's environment (the bridge variables already taken out); default: the process's.
  std::optional<vm::proc::Env> env;
  std::optional<std::string> home;             // default: the user's home folder
  std::optional<vm::proc::Platform> platform;  // default: the running one
  std::optional<std::string> execPath;         // default: this program
  std::shared_ptr<Scheduler> scheduler;        // default: the io_context's timers
  // Default: the CLI's name on the PATH of the search environment.
  std::function<std::optional<CliCommand>(const std::string& cli, const vm::proc::Env& env)>
      resolve;
  ApiTurnFn apiTurn;     // absent: API turns end with an error of ours
  std::string tempRoot;  // default: the system's temporary folder
  std::chrono::milliseconds heartbeat = kHeartbeatPeriod;
  // A killed tree gets SIGKILL after `killGrace`; `drainAfterKill` later the turn stops waiting
  // for output pipes that an escaped grandchild may still hold.
  std::chrono::milliseconds killGrace{3000};
  std::chrono::milliseconds drainAfterKill{5000};
  // How long files that the CLI may still use after its exit (codex's notify configuration), and
  // the programs it started on its way out, outlive the turn.
  std::chrono::milliseconds lateCleanupGrace{30000};
  // Tests only: runs on the preparation's thread before it touches the disk, a stand-in for a
  // slow file system.
  std::function<void()> prepareGate;
};

// The turn engine of the office link. Call run() on the io_context's thread.
std::shared_ptr<vm::office::TurnEngine> makeTurnEngine(boost::asio::io_context& io,
                                                       TurnRunnerSetup setup = {});

}  // namespace vm::agents
