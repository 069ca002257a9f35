#pragma once
// The local tools of API turns: reading, searching and writing files inside the turn's work
// folder and running a shell command there, each offered from a minimum device level. Blocking;
// the turn runs them on its own thread. Every path stays inside the work folder, also when a
// link is swapped in between the check and the open.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/safety/levels.h"

namespace vm::api {

inline constexpr std::size_t kOutputMax = 65536;  // UTF-16 units of a tool result
inline constexpr std::size_t kReadMax = 262144;   // bytes read_file returns

int levelRank(safety::DeviceLevel level);

struct LocalToolContext {
  std::string cwd;  // the work folder
  proc::Platform platform = proc::currentPlatform();
  CancelSignal abort;  // the turn's abort: a running command is killed
  // The office's hard-floor switch when the command is asked for; empty counts as on.
  std::function<bool()> hardFloorNow;
  std::chrono::milliseconds commandTimeout{120000};
  std::optional<proc::Env> env;  // default: the runner's own, scrubbed
};

// A tool's failure; the loop turns it into "HATA: <message>".
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LocalTool {
  std::string name;
  std::string description;
  Json parameters;
  safety::DeviceLevel minLevel;
  std::function<std::string(const Json& args, const LocalToolContext& ctx)> run;
};

// The six tools in their fixed order.
const std::vector<LocalTool>& localTools();
// The tools `level` reaches, in table order.
std::vector<const LocalTool*> localToolsFor(safety::DeviceLevel level);

// The work-folder rule: the absolute path the argument names, or ToolError.
std::string insideCwd(const std::string& cwd, const Json& path);
// The protection of configuration files against a write to `file` (an absolute path).
void assertMutableLocalFile(const std::string& file);

}  // namespace vm::api
