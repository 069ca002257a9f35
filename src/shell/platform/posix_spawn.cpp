#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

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

namespace {

// Everything the child needs, built before the fork: the child itself only makes system calls.
struct Prepared {
  std::string program;
  std::string output;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  bool newGroup = true;
  bool endWithParent = false;
};

[[noreturn]] void childFailed(int reportFd, int err) {
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Moves `fd` onto `target` (no close-on-exec there) and closes the original.
void placeAt(int fd, int target, int reportFd) {
  if (fd < 0) childFailed(reportFd, errno);
  if (fd == target) return;
  if (::dup2(fd, target) < 0) childFailed(reportFd, errno);
  ::close(fd);
}

// Between fork and exec: async-signal-safe calls only (other threads of the shell may hold
// the allocator's or GLib's locks at the moment of the fork).
[[noreturn]] void runChild(const Prepared& p, pid_t parent, int reportFd) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.newGroup && ::setpgid(0, 0) != 0) childFailed(reportFd, errno);
#ifdef __linux__
  if (p.endWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) childFailed(reportFd, errno);
    // The parent may have gone before the request took effect: then no signal will come.
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
  }
#else
  (void)parent;
#endif
  placeAt(::open("/dev/null", O_RDONLY), 0, reportFd);
  placeAt(::open(p.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), 1, reportFd);
  if (::dup2(1, 2) < 0) childFailed(reportFd, errno);
#ifdef CLOSE_RANGE_CLOEXEC
  // Whatever another thread opened without close-on-exec since the shell last looked.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  childFailed(reportFd, errno);
}

Result<std::unique_ptr<ChildProcess>> forkAndExec(const Prepared& p) {
  using R = Result<std::unique_ptr<ChildProcess>>;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return R::failure(osError(errno));
  // Kept clear of 0-2, which the child fills with its own standard streams.
  for (int& end : report) {
    if (end > 2) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return R::failure(osError(err));
    }
    ::close(end);
    end = moved;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return R::failure(osError(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    runChild(p, parent, report[1]);
  }
  ::close(report[1]);
  // The pipe closes unread at a successful exec; else it carries the child's errno.
  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return R::failure(osError(err));
  }
  return R::success(std::make_unique<PosixChild>(pid, p.newGroup));
}

// A child told to end with its parent gets its signal when the *thread* that forked it ends,
// not the process; runner starts come from short-lived threads (the supervision monitor), so
// they fork on this one thread, which lives as long as the shell.
class SpawnThread {
 public:
  SpawnThread() {
    std::thread([this] { loop(); }).detach();
  }

  Result<std::unique_ptr<ChildProcess>> run(const Prepared& p) {
    std::packaged_task<Result<std::unique_ptr<ChildProcess>>()> task(
        [&p] { return forkAndExec(p); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void loop() {
    for (;;) {
      std::packaged_task<Result<std::unique_ptr<ChildProcess>>()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<std::unique_ptr<ChildProcess>>()>> tasks_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> posixSpawn(const SpawnOptions& options) {
  Prepared p;
  p.program = options.program.string();
  p.output = options.outputFile.empty() ? "/dev/null" : options.outputFile.string();
  p.newGroup = options.newProcessGroup;
  p.endWithParent = options.endWithParent;
  p.argStore.push_back(p.program);
  p.argStore.insert(p.argStore.end(), options.args.begin(), options.args.end());
  for (auto& a : p.argStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.envStore = mergedEnvironment(options.extraEnv);
  for (auto& e : p.envStore) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  if (!p.endWithParent) return forkAndExec(p);
  // Never destroyed: its thread runs until the process ends.
  static SpawnThread* const spawner = new SpawnThread();
  return spawner->run(p);
}

}  // namespace vm::shell
