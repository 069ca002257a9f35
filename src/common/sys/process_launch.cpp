// The one place where a child of either program is set up between fork and exec, and where its
// end is followed. Everything the child needs is built before the fork: between fork and exec
// only async-signal-safe calls are made, since another thread may hold the allocator's (or a
// toolkit's) locks at the moment of the fork, and the child shares the parent's memory until it
// execs (vfork).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/sys/process.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vm::proc {
namespace asio = boost::asio;
namespace {

using Step = LaunchError::Step;

// What the child writes to the close-on-exec report pipe when it cannot run the program; a
// successful exec closes the pipe unwritten.
struct Report {
  Step step;
  int err;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Prepared {
  const LaunchOptions& options;
  std::vector<char*> argv;
  std::vector<char*> envp;
  pid_t parent;
  int report;
  long long openFileLimit;  // the soft descriptor limit to give the program; -1: as it is
};

[[noreturn]] void childFails(int report, Step step, int err) {
  Report r{step, err};
  [[maybe_unused]] ssize_t n = ::write(report, &r, sizeof r);
  ::_exit(127);
}

// Lifts `fd` above the standard streams (close-on-exec, so only its copy on 0-2 survives exec),
// so that placing one stream never overwrites the source of another.
int lifted(int fd, int report) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) childFails(report, Step::setUp, errno);
  return copy;
}

void placeStandardStreams(const std::array<int, 3>& stdio, int report) {
  std::array<int, 3> source{};
  for (int i = 0; i < 3; ++i) {
    int fd = stdio[i];
    if (fd < 0) {
      fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) childFails(report, Step::setUp, errno);
    }
    source[i] = lifted(fd, report);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(source[i], i) < 0) childFails(report, Step::setUp, errno);
  }
}

// Nothing of the parent's past the standard streams reaches the program: its sockets,
// listeners, the pipes of other children and the report pipe all close on exec.
void closeOnExecAboveStandardStreams() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit lim {};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (top > 65536) top = 65536;
  for (int fd = 3; fd < static_cast<int>(top); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void runChild(const Prepared& p) {
  const LaunchOptions& o = p.options;
  // The first child only starts the real one and leaves, so that the real one is an orphan.
  // (_Fork: fork itself is not async-signal-safe.)
  if (o.detached) {
    const pid_t grandchild = ::_Fork();
    if (grandchild < 0) childFails(p.report, Step::fork, errno);
    if (grandchild > 0) ::_exit(0);
  }
  // Default dispositions for every signal (the runner ignores SIGPIPE); the mask, which the
  // forking thread filled, is emptied last.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  if (o.group == LaunchOptions::Group::session && ::setsid() < 0) {
    childFails(p.report, Step::setUp, errno);
  }
  if (o.group == LaunchOptions::Group::own && ::setpgid(0, 0) != 0) {
    childFails(p.report, Step::setUp, errno);
  }
#ifdef __linux__
  if (o.parentDeathSignal) {
    if (::prctl(PR_SET_PDEATHSIG, *o.parentDeathSignal) != 0) {
      childFails(p.report, Step::setUp, errno);
    }
    // The parent may have gone before the request took effect: then no signal will come.
    if (::getppid() != p.parent) ::_exit(128 + *o.parentDeathSignal);
  }
#endif
  placeStandardStreams(o.stdio, p.report);
  if (o.controllingTerminal && ::ioctl(0, TIOCSCTTY, 0) != 0) {
    childFails(p.report, Step::setUp, errno);
  }
  closeOnExecAboveStandardStreams();
  if (p.openFileLimit >= 0) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      lim.rlim_cur = static_cast<rlim_t>(p.openFileLimit);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.cwd && ::chdir(o.cwd->c_str()) != 0) childFails(p.report, Step::chdir, errno);
  ::execve(o.path.c_str(), p.argv.data(), p.envp.data());
  childFails(p.report, Step::exec, errno);
}

// Blocks every signal of this thread while it lives, so that no handler of ours runs in the
// child before its dispositions are reset.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

void waitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The report pipe, both ends kept clear of 0-2, which the child fills with its own streams.
std::array<int, 2> reportPipe(const std::string& command) {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw LaunchError(Step::fork, command, errno);
  for (int& end : fds) {
    if (end > 2) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      throw LaunchError(Step::fork, command, err);
    }
  }
  return fds;
}

class ExitWatch : public std::enable_shared_from_this<ExitWatch> {
 public:
  ExitWatch(asio::io_context& io, int pidfd, int pid, std::function<void(ExitInfo)> done,
            std::function<void()> beforeReap)
      : pidfd_(io, pidfd), pid_(pid), done_(std::move(done)), beforeReap_(std::move(beforeReap)) {}

  void wait() {
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        if (ec == asio::error::operation_aborted) return;
                        // A readable pidfd means the child has ended; it stays a zombie until
                        // reaped below.
                        if (self->beforeReap_) std::exchange(self->beforeReap_, nullptr)();
                        auto info = reapIfEnded(self->pid_);
                        if (!info) return self->wait();  // readiness without an end
                        boost::system::error_code ignored;
                        self->pidfd_.close(ignored);
                        self->done_(*info);
                      });
  }

 private:
  asio::posix::stream_descriptor pidfd_;
  int pid_;
  std::function<void(ExitInfo)> done_;
  std::function<void()> beforeReap_;
};

// Launches children that are to end with this process from a thread that lives as long as it:
// Linux sends the parent-death signal when the thread that forked the child ends, and a worker
// or a short-lived thread would take its children with it.
class LaunchThread {
 public:
  // Kept, never joined: the one instance is never destroyed, and its thread must outlive every
  // child it started.
  LaunchThread() : thread_([this] { loop(); }) {}

  int run(std::function<int()> work) {
    std::packaged_task<int()> task(std::move(work));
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
      std::packaged_task<int()> task;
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
  std::deque<std::packaged_task<int()>> tasks_;
  std::thread thread_;  // last: the loop uses the members above
};

bool onMainThread() { return ::gettid() == ::getpid(); }

std::mutex observerMutex;
std::function<void(int)> groupObserver;

int launchHere(const LaunchOptions& options);

}  // namespace

std::string errnoName(int err) {
  if (const char* name = ::strerrorname_np(err)) return name;
  std::string out = "E";
  out += std::to_string(err);
  return out;
}

void setGroupLaunchObserver(std::function<void(int pid)> observer) {
  std::lock_guard lock(observerMutex);
  groupObserver = std::move(observer);
}

int launch(const LaunchOptions& options) {
  int pid = 0;
  if (options.parentDeathSignal && !onMainThread()) {
    // Never destroyed: its thread runs until the process ends.
    static LaunchThread* const launcher = new LaunchThread();
    pid = launcher->run([&options] { return launchHere(options); });
  } else {
    pid = launchHere(options);
  }
  if (pid > 0 && options.group != LaunchOptions::Group::inherit) {
    std::function<void(int)> observer;
    {
      std::lock_guard lock(observerMutex);
      observer = groupObserver;
    }
    if (observer) observer(pid);
  }
  return pid;
}

namespace {

int launchHere(const LaunchOptions& options) {
  const std::string command = options.argv.empty() ? options.path : options.argv.front();
  std::vector<std::string> argvStrings =
      options.argv.empty() ? std::vector<std::string>{options.path} : options.argv;
  std::vector<std::string> envStrings;
  envStrings.reserve(options.env.size());
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  const auto report = reportPipe(command);
  Prepared p{options,   pointers(argvStrings), pointers(envStrings), ::getpid(),
             report[1], childOpenFileLimit()};

  pid_t pid = -1;
  {
    SignalsBlocked blocked;
    // vfork: the child borrows this process's memory until it execs (or leaves), and this thread
    // waits until then. Copying the page tables of a large process, as fork does, costs far more
    // than a short command runs. The child only reads what was prepared above and writes to its
    // own stack frames.
    pid = ::vfork();
    if (pid == 0) {
      ::close(report[0]);
      runChild(p);
    }
  }
  const int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw LaunchError(Step::fork, command, forkErr);
  }
  Report failure{};
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A detached launch reaps the first child, which left as soon as the real one was forked.
  const bool failed = got == static_cast<ssize_t>(sizeof failure);
  if (failed || options.detached) waitFor(pid);
  if (failed) throw LaunchError(failure.step, command, failure.err);
  return options.detached ? 0 : pid;
}

}  // namespace

std::string resolveCommand(const std::string& command, const Env& env) {
  if (command.find('/') != std::string::npos) return command;
  if (command.empty()) throw SpawnError(command, ENOENT);
  if (auto found = findOnPath(command, env, Platform::linux)) return *found;
  for (const auto& candidate : pathCandidates(command, env, Platform::linux)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      throw SpawnError(command, EACCES);
    }
  }
  throw SpawnError(command, ENOENT);
}

std::optional<ExitInfo> reapIfEnded(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  ExitInfo info;
  if (r == pid && WIFEXITED(status)) info.code = WEXITSTATUS(status);
  if (r == pid && WIFSIGNALED(status)) info.signal = WTERMSIG(status);
  return info;
}

void watchExit(asio::io_context& io, int pid, std::function<void(ExitInfo)> done,
               std::function<void()> beforeReap) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    waitFor(pid);
    throw std::system_error(err, std::generic_category(), "pidfd_open");
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  std::make_shared<ExitWatch>(io, pidfd, pid, std::move(done), std::move(beforeReap))->wait();
}

}  // namespace vm::proc
