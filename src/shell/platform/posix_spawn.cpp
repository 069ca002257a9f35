#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "shell/platform/platform.h"

extern char** environ;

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
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    while (got < 0 && errno == EINTR) got = ::waitpid(pid_, &raw, WNOHANG);
    if (got != pid_) return std::nullopt;
    if (WIFSIGNALED(raw)) {
      status_ = ExitStatus{ExitKind::Signal, WTERMSIG(raw)};
    } else {
      status_ = ExitStatus{ExitKind::Code, WEXITSTATUS(raw)};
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

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos && extra.count(entry.substr(0, eq)) != 0) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> posixSpawn(const SpawnOptions& options) {
  using R = Result<std::unique_ptr<ChildProcess>>;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = options.outputFile.empty() ? "/dev/null" : options.outputFile.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  const std::string program = options.program.string();
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = mergedEnvironment(options.extraEnv);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return R::failure(osError(rc));
  return R::success(std::make_unique<PosixChild>(pid, options.newProcessGroup));
}

}  // namespace vm::shell
