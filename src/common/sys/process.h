#pragma once
// Starting child programs, finding them on the search path and ending whole process trees.
//
// Children of either program are set up in one place (launch): they never inherit a descriptor
// beyond 0-2 and start with default signal dispositions and an empty signal mask. spawnCommand's
// children run in a process group of their own (a new session by default) and read standard
// input from /dev/null unless a pipe is asked for. Reaping goes through a pidfd watched on the
// io_context: no SIGCHLD handler, no blocking wait.
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vm::proc {

// Platform a decision is made for. Windows rules stay available as pure functions so they are
// testable here; the build uses -std=c++20 (no `linux` macro).
enum class Platform { win32, darwin, linux };
Platform currentPlatform();

// An environment: names exactly as written (case kept, no duplicates), sorted by name.
using Env = std::map<std::string, std::string>;

// The process's environment as it is now (after takeEnv removed what it took).
Env currentEnv();
// Reads a variable and removes it from the process's environment, so no child inherits it.
// Call at start-up, before any thread starts.
std::optional<std::string> takeEnv(const char* name);
// Process-wide set-up of the runner: ignores SIGPIPE (a child that goes away while we write to
// its pipe must give EPIPE, not end the runner), and raises the soft limit on open descriptors
// to the hard one (local connections must not starve its pipes and sockets at 1024); children
// start with the soft limit the runner was given.
void initRunnerProcess();
// The soft descriptor limit children get: the one the process started with, or -1 when it was
// never raised.
long long childOpenFileLimit();

// Removed from the environment of device commands.
inline constexpr std::array<std::string_view, 5> kScrubbedChildEnvKeys = {
    "LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "BASH_ENV"};
Env scrubChildEnv(Env env);
Env scrubChildEnv();  // of currentEnv()

// The candidates findOnPath tries, in order: folders of PATH (else Path), unquoted, each joined
// with `name` + extension (PATHEXT on win32, default ".COM;.EXE;.BAT;.CMD", lower-cased; a
// single empty extension elsewhere). Pure: touches no file.
std::vector<std::string> pathCandidates(std::string_view name, const Env& env, Platform platform);
// The first candidate that exists (win32) or is a regular file executable for us (elsewhere).
std::optional<std::string> findOnPath(std::string_view name, const Env& env, Platform platform);
std::optional<std::string> findOnPath(std::string_view name);  // current env and platform

// A program that could not be started. what() reads like Node's: "spawn <cmd> ENOENT".
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& command, int errnum);
  int errnum() const { return errnum_; }
  const std::string& code() const { return code_; }  // "ENOENT", "EACCES", ...

 private:
  int errnum_;
  std::string code_;
};

// "ENOENT", "EACCES", ... as strerrorname_np gives it; "E<n>" for a number it does not know.
std::string errnoName(int err);

// The one child set-up of both programs, between fork and exec. Every child starts with default
// dispositions for every signal and an empty mask, and with no descriptor of ours beyond 0-2:
// what a child is to have goes in as one of its standard streams.
struct LaunchOptions {
  std::string path;               // the program to execute, as it is (see resolveCommand)
  std::vector<std::string> argv;  // argv[0] included; it names the program in a LaunchError
  Env env;                        // the child's whole environment
  std::optional<std::string> cwd;
  // Descriptors that become the child's standard input, output and error (the same one may
  // stand in several places, e.g. a terminal's slave end); -1 = /dev/null. They stay the
  // caller's to close.
  std::array<int, 3> stdio{-1, -1, -1};
  enum class Group { inherit, own, session };
  Group group = Group::session;  // own: a process group of its own; session: setsid
  // With Group::session: standard input (a terminal's slave end) becomes the session's
  // controlling terminal.
  bool controllingTerminal = false;
  // Sent to the child when its parent ends (Linux; elsewhere ignored), and the child never runs
  // when that parent is already gone. Linux sends it when the launching THREAD ends, so launch()
  // forks such a child from the main thread or from a thread of its own that lives as long as
  // the process.
  std::optional<int> parentDeathSignal;
  // Nobody reaps the child: it starts as an orphan (of init, or of a subreaper), and launch()
  // returns 0 instead of its pid. Not with parentDeathSignal.
  bool detached = false;
};

// A child that did not start, and where that failed. what() reads as SpawnError's for argv[0].
class LaunchError : public SpawnError {
 public:
  enum class Step { fork, setUp, chdir, exec };
  LaunchError(Step step, const std::string& command, int errnum)
      : SpawnError(command, errnum), step_(step) {}
  Step step() const { return step_; }

 private:
  Step step_;
};

// Forks a child set up as `options` say and returns its pid once it runs the program (0 when
// detached). Blocks until then. Throws LaunchError; a child that failed is already reaped.
int launch(const LaunchOptions& options);

// Told the pid of every child launch() starts in a process group (or session) of its own,
// right after it starts, on the launching thread; empty: nobody is told. The runner keeps a list
// of them, so that what a killed runner left running can be ended by the next one.
void setGroupLaunchObserver(std::function<void(int pid)> observer);

// execvp's search, but over the PATH of `env`; a command with "/" is taken as it is. Throws
// SpawnError ENOENT, or EACCES when only a file we may not run is found.
std::string resolveCommand(const std::string& command, const Env& env);

// How a child ended: its exit code, or the signal that ended it; neither when the child was
// not ours to reap (already reaped elsewhere).
struct ExitInfo {
  std::optional<int> code;
  std::optional<int> signal;
};

// Reaps `pid` when it has ended, without waiting; nullopt while it runs.
std::optional<ExitInfo> reapIfEnded(int pid);

// Follows the end of child `pid` through a pidfd on `io` (no SIGCHLD handler, no blocking wait)
// and reaps it; `done` runs once, on the io_context's thread. When the child cannot be watched
// it is killed and reaped, and std::system_error (the pidfd_open failure) is thrown.
// `beforeReap`, when given, runs once the child has ended but before it is reaped, while its
// pid (and so its process group and session ids) cannot have been reused.
void watchExit(boost::asio::io_context& io, int pid, std::function<void(ExitInfo)> done,
               std::function<void()> beforeReap = {});

enum class StdinMode { null, pipe };

struct SpawnOptions {
  std::optional<std::string> cwd;
  std::optional<Env> env;  // default: the process's environment at spawn time
  StdinMode stdinMode = StdinMode::null;
  bool newSession = true;            // setsid; false: only a process group of its own
  bool mergeStderr = false;          // standard error onto the standard output pipe (onStdout)
  // The child is sent this when this process ends, however it ends (see LaunchOptions).
  std::optional<int> parentDeathSignal = SIGKILL;
  std::optional<Platform> platform;  // default: currentPlatform()
};

// A started child. Callbacks run on the io_context's thread; set them right after spawning (on
// that thread, or before run()), since output that arrives with no callback set is dropped.
// The child keeps itself alive until it has closed.
class Child {
 public:
  using DataFn = std::function<void(std::string_view bytes)>;
  using ExitFn = std::function<void(std::optional<int> code, std::optional<int> signal)>;

  virtual ~Child() = default;
  virtual int pid() const = 0;
  virtual void onStdout(DataFn fn) = 0;
  virtual void onStderr(DataFn fn) = 0;
  virtual void onExit(ExitFn fn) = 0;   // the process ended (reaped)
  virtual void onClose(ExitFn fn) = 0;  // ended AND both output pipes at EOF; always after exit
  // Queued, written in order; errors (EPIPE when the child left) are dropped. No-op without a
  // stdin pipe or after closeStdin.
  virtual void writeStdin(std::string bytes) = 0;
  virtual void closeStdin() = 0;  // after the queued bytes are written
  // Stops reading standard output and error and closes both pipes, as if they had ended: a
  // grandchild that keeps them open then holds none of our descriptors.
  virtual void closeOutput() = 0;
  virtual std::optional<int> exitCode() const = 0;
  virtual std::optional<int> signalCode() const = 0;
  virtual bool exited() const = 0;
  virtual bool closed() const = 0;
  // Stops reading both output pipes and closes our ends of them, as if they had reached their
  // end: for a child whose escaped grandchild keeps them open after a kill. onClose follows once
  // the child itself has ended.
  virtual void abandonOutput() = 0;
  // Stops reading both output pipes (a full pipe then holds the child's writes) or reads them
  // again: a reader whose consumer is behind holds the child back instead of buffering it.
  // A chunk already read is still delivered. Closing or abandoning the output ends a paused pipe.
  virtual void pauseOutput(bool) {}
  // What killTree does; a fake child records it.
  virtual void terminateTree(Platform platform, std::chrono::milliseconds grace) = 0;
};

// Starts `command` with `args`; call it on the io_context's thread. A command without "/" is
// looked up on the PATH of the child's environment. Writing to a child's standard input needs
// initRunnerProcess() (SIGPIPE ignored) in the process. On win32 a .cmd/.bat command goes through
// ComSpec (else "cmd.exe") with "/d /s /c" and the quoted windowsCmdLine. Throws
// std::invalid_argument for a refused batch-file argument (nothing starts) and SpawnError when the
// program cannot start.
std::shared_ptr<Child> spawnCommand(boost::asio::io_context& io, const std::string& command,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options = {});

// Ends the child and everything in its process group: SIGTERM now, SIGKILL after `grace` while
// any member of the group still lives (also when the child itself has already ended but members
// of its group have not). Never throws, never waits. On win32 runs
// "taskkill /pid <pid> /T /F", falling back to killing the child itself.
void killTree(Child& child, std::optional<Platform> platform = std::nullopt,
              std::chrono::milliseconds grace = std::chrono::seconds(3));

// The command line handed to "cmd.exe /d /s /c" for a .cmd/.bat program: caret-escaped command
// path, then each argument CRT-quoted and caret-escaped twice. Throws std::invalid_argument
// "Windows .cmd kabuğuna satır sonu içeren argüman verilemez" for CR, LF or NUL in an argument.
std::string windowsCmdLine(std::string_view command, const std::vector<std::string>& args);
// True when `command` ends in .cmd or .bat, any case.
bool isWindowsBatchFile(std::string_view command);

// `text` when it has at most `maxBytes` bytes; else its first `maxBytes` bytes (a cut character
// becomes U+FFFD), "\n" and "… (<n> bayt kırpıldı)".
std::string capText(std::string_view text, std::size_t maxBytes);

}  // namespace vm::proc
