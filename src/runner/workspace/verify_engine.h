#pragma once
// Verification recipes as the office link reaches them: up to twelve shell steps run one after
// another in an agent's folder, each with its status, exit code, duration and output tail, and
// for a failed step the compiler findings in its output.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/cancel.h"
#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/base/schema.h"
#include "runner/office/engines.h"

namespace boost::asio {
class io_context;
}
namespace vm {
class Scheduler;
class WorkerPool;
}  // namespace vm

namespace vm::workspace {

inline constexpr int VERIFY_MAX_STEPS = 12;
inline constexpr int VERIFY_STEP_MAX_SEC = 900;
inline constexpr int VERIFY_STEP_DEFAULT_SEC = 300;
inline constexpr std::size_t VERIFY_TAIL_BYTES = 4096;

// The record of a `verify` message without `t` and `id`; problems in the standard texts.
schema::Schema verifyCallSchema();
// A relative path that does not climb out of its folder ("\" counts as "/").
bool isInsidePath(std::string_view rel);
// The end of `text` within `max` UTF-8 bytes, "…" in front when cut.
std::string tailBytes(std::string_view text, std::size_t max = VERIFY_TAIL_BYTES);

// The folder `rel` ("." when absent) names inside workRoot/agentId; throws VerifyError. Blocks.
std::string verifyRoot(const std::string& workRoot, const std::string& agentId,
                       const std::optional<std::string>& rel);

class VerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StepOutcome {
  std::optional<int> exitCode;
  bool timedOut = false;
  bool aborted = false;
  std::string output;
};

struct VerifyEngineOptions {
  std::shared_ptr<Scheduler> scheduler;  // default: the io_context's timers
  std::optional<proc::Env> env;          // default: the process's environment at each step
  WorkerPool* pool = nullptr;            // folder checks; default: vm::defaultPool()
  // How long a step may keep its pipes after its process has ended or was killed: a process
  // that left the step's group may hold them open for ever.
  std::chrono::milliseconds drainAfterExit{2000};
  std::chrono::milliseconds drainAfterKill{5000};
};

// Runs one command; `done` once, on the io thread, with the outcome or a start failure text.
void runStep(boost::asio::io_context& io, const std::string& command, const std::string& folder,
             int timeoutSec, const CancelSignal& cancel, const VerifyEngineOptions& options,
             std::function<void(std::optional<StepOutcome>, std::string failure)> done);

std::shared_ptr<office::VerifyEngine> makeVerifyEngine(boost::asio::io_context& io,
                                                       VerifyEngineOptions options = {});

}  // namespace vm::workspace
