// The shell's child processes: started through the common launch, followed by polling.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "common/sys/process.h"
#include "shell/platform/platform.h"

namespace vm::shell {
namespace {

std::string osError(int err) { return std::error_code(err, std::generic_category()).message(); }

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}

  std::int64_t pid() const override { return pid_; }

  std::optional<ExitStatus> tryWait() override {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    const auto ended = proc::reapIfEnded(static_cast<int>(pid_));
    // A child reaped elsewhere has no status to give; it is reported as still running, as
    // waitpid's failure always was.
    if (!ended || (!ended->code && !ended->signal)) return std::nullopt;
    if (ended->signal) {
      status_ = ExitStatus{ExitKind::Signal, *ended->signal};
    } else {
      status_ = ExitStatus{ExitKind::Code, *ended->code};
    }
    return status_;
  }

  bool terminateGroup() override { return signal(SIGTERM); }
  bool killGroup() override { return signal(SIGKILL); }

 private:
  // The group outlives its leader (agent CLIs, browsers), so it is signalled even after the
  // leader has been reaped; the group id stays reserved while any member lives.
  bool signal(int sig) {
    if (ownGroup_) return ::kill(-pid_, sig) == 0;
    std::lock_guard lock(mutex_);
    if (status_) return false;
    return ::kill(pid_, sig) == 0;
  }

  pid_t pid_;
  bool ownGroup_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

// The shell's environment with `extra` added over it.
proc::Env mergedEnvironment(const std::map<std::string, std::string>& extra) {
  proc::Env env = proc::currentEnv();
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

Result<std::unique_ptr<ChildProcess>> launchChild(const proc::LaunchOptions& options,
                                                  bool ownGroup) {
  using R = Result<std::unique_ptr<ChildProcess>>;
  try {
    return R::success(std::make_unique<PosixChild>(proc::launch(options), ownGroup));
  } catch (const proc::LaunchError& e) {
    return R::failure(osError(e.errnum()));
  }
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> posixSpawn(const SpawnOptions& options) {
  using R = Result<std::unique_ptr<ChildProcess>>;
  const std::string output = options.outputFile.empty() ? "/dev/null" : options.outputFile.string();
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return R::failure(osError(errno));
  proc::LaunchOptions launch;
  launch.path = options.program.string();
  launch.argv.push_back(launch.path);
  launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
  launch.env = mergedEnvironment(options.extraEnv);
  launch.stdio = {-1, out, out};
  launch.group = options.newProcessGroup ? proc::LaunchOptions::Group::own
                                         : proc::LaunchOptions::Group::inherit;
  // Runner starts come from short-lived threads (the supervision monitor): launch forks such a
  // child on a thread that lives as long as the shell.
  if (options.endWithParent) launch.parentDeathSignal = SIGTERM;
  R started = launchChild(launch, options.newProcessGroup);
  ::close(out);
  return started;
}

}  // namespace vm::shell
