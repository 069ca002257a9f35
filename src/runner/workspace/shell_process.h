#pragma once
// One running shell of the office's terminals, the same handle whether it runs on a
// pseudo-terminal or on plain pipes, and the spawners that start one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/process.h"

namespace boost::asio {
class io_context;
}
namespace vm {
class Scheduler;
}

namespace vm::workspace {

// Callbacks run on the io thread. Output that arrives before a receiver is set is kept and
// handed to the first one, so a caller may attach after the spawner returned.
class PtyProcess {
 public:
  using DataFn = std::function<void(const std::string& text)>;
  // nullopt when a signal ended the shell or it never started.
  using ExitFn = std::function<void(std::optional<int> exitCode)>;

  virtual ~PtyProcess() = default;
  virtual void onData(DataFn fn) = 0;
  virtual void onExit(ExitFn fn) = 0;
  virtual void write(std::string_view text) = 0;
  virtual void resize(int cols, int rows) = 0;
  virtual void kill() = 0;
  // Holds back reading the shell's output (the shell then blocks on its own writes, as on a
  // terminal with a stopped view) until called again with false; in both modes.
  virtual void pauseOutput(bool) {}
};

struct ShellSpawnOptions {
  std::string cwd;  // absolute
  int cols = 80;
  int rows = 24;
  vm::proc::Env env;  // complete
};

// Starts a shell; throws std::exception whose what() is the reason it could not start.
using ShellSpawner = std::function<std::shared_ptr<PtyProcess>(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const ShellSpawnOptions& options)>;

// After a shell ended, how long its last output may take to drain before the end is reported
// anyway (a background job can hold the terminal or the pipes open for ever).
inline constexpr std::chrono::milliseconds kShellDrainMs{1000};
// Between the hang-up of a killed shell and its SIGKILL.
inline constexpr std::chrono::milliseconds kShellKillGraceMs{3000};

// Whether this process can have pseudo-terminals at all (opens and closes one master).
bool ptyAvailable();
// Shells on pseudo-terminals with the terminal type xterm-256color.
ShellSpawner makePtySpawner(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler);
// Shells on pipes with the node's own line discipline; a program that cannot start gives a
// handle whose end (null) follows at once rather than an error.
ShellSpawner makePipeSpawner(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler);

// The pipe mode's line discipline: what one keyboard text echoes to the view and sends to the
// shell's standard input.
class LineDiscipline {
 public:
  struct Step {
    std::vector<std::string> echoes;  // each one term_out of its own, in order
    std::string toShell;              // bytes for standard input
  };
  Step feed(std::string_view text);
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;  // UTF-8, whole code points
};

// Every LF, with or without a CR before it, becomes CR LF; a lone CR stays.
std::string toTerminalLineEnds(std::string_view text);

// The shell program and its arguments for this platform and mode.
struct ShellChoice {
  std::string program;
  std::vector<std::string> args;
  std::string baseName;  // what term_opened names
};
ShellChoice chooseShell(bool pty, const vm::proc::Env& env,
                        vm::proc::Platform platform = vm::proc::currentPlatform());

}  // namespace vm::workspace
