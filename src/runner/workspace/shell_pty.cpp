// Shells on real pseudo-terminals. forkpty makes the child a session leader with the terminal
// as its controlling terminal; the parent follows the master on the io_context (EIO once every
// slave end is closed) and the child through a pidfd.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/jstext.h"
#include "common/scheduler.h"
#include "runner/workspace/shell_process.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vm::workspace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

// Keyboard input the shell has not read yet; beyond it further input is dropped rather than
// held without bound.
constexpr std::size_t kMaxPendingInput = 8u << 20;
// Output still taken from the terminal once the shell's end is reported.
constexpr std::size_t kMaxFinalRead = 1u << 20;

std::string errnoName(int err) {
  if (const char* name = ::strerrorname_np(err)) return name;
  return "E" + std::to_string(err);
}

// The line settings a freshly opened terminal window has: cooked input with UTF-8 aware
// erase, echo, signals from the keyboard, CR LF on output.
struct termios defaultTermios() {
  struct termios t {};
  t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CREAD | CS8 | HUPCL;
  t.c_lflag = ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL;
  t.c_cc[VEOF] = 4;
  t.c_cc[VEOL] = _POSIX_VDISABLE;
  t.c_cc[VEOL2] = _POSIX_VDISABLE;
  t.c_cc[VERASE] = 0x7f;
  t.c_cc[VWERASE] = 027;
  t.c_cc[VKILL] = 025;
  t.c_cc[VREPRINT] = 022;
  t.c_cc[VINTR] = 3;
  t.c_cc[VQUIT] = 0x1c;
  t.c_cc[VSUSP] = 032;
  t.c_cc[VSTART] = 021;
  t.c_cc[VSTOP] = 023;
  t.c_cc[VLNEXT] = 026;
  t.c_cc[VDISCARD] = 017;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B38400);
  ::cfsetospeed(&t, B38400);
  return t;
}

// What the child reports through the close-on-exec pipe when it cannot become the shell.
struct ChildFailure {
  char stage;  // 'c': chdir, 'x': execve
  int err;
};

// Child side between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeShell(int reportFd, const char* cwd, const char* path, char* const* argv,
                              char* const* envp) {
  // Default dispositions for every signal (SIGPIPE is ignored in the runner), then no mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the runner's past the standard streams; the report pipe closes on exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim {};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    if (top > 65536) top = 65536;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) {
      if (fd != reportFd) ::close(fd);
    }
  }
  ChildFailure failure{'c', 0};
  if (::chdir(cwd) == 0) {
    ::execve(path, argv, envp);
    failure.stage = 'x';
  }
  failure.err = errno;
  [[maybe_unused]] auto n = ::write(reportFd, &failure, sizeof failure);
  ::_exit(127);
}

// Every process of the session `sid` (a shell's, as its leader) gets `sig`. The session id
// stays reserved while any member lives, so no stranger can hold it.
void signalSession(int sid, int sig) {
#if defined(__linux__)
  if (sid <= 0) return;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid > 0 && ::getsid(pid) == sid) ::kill(pid, sig);
  }
#else
  (void)sid;
  (void)sig;
#endif
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class PtyShell final : public PtyProcess, public std::enable_shared_from_this<PtyShell> {
 public:
  PtyShell(asio::io_context& io, std::shared_ptr<Scheduler> scheduler, int pid, int master,
           int pidfd)
      : scheduler_(std::move(scheduler)), pid_(pid), master_(io, master), pidfd_(io, pidfd) {}

  ~PtyShell() override {
    if (cancelDrain_) cancelDrain_();
  }

  void start() {
    read();
    waitExit();
  }

  void onData(DataFn fn) override {
    data_ = std::move(fn);
    if (!early_.empty() && data_) data_(std::exchange(early_, {}));
  }
  void onExit(ExitFn fn) override { exit_ = std::move(fn); }

  void write(std::string_view text) override {
    if (!master_.is_open() || text.empty()) return;
    if (pendingBytes_ + text.size() > kMaxPendingInput) return;
    pendingBytes_ += text.size();
    pending_.emplace_back(text);
    if (pending_.size() == 1) writeNext();
  }

  void resize(int cols, int rows) override {
    if (!master_.is_open()) return;
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_.native_handle(), TIOCSWINSZ, &ws);
  }

  // Hang-up as a closed terminal window gives it, then SIGKILL for what ignores it. An
  // interactive shell puts each job in a group of its own, and a job's daemonised child leaves
  // the shell's jobs altogether; only the session still holds them all.
  void kill() override {
    if (killed_) return;
    killed_ = true;
    if (!exited_) {
      if (::kill(-pid_, SIGHUP) != 0) ::kill(pid_, SIGHUP);
    }
    // The session's id is only sure to be the shell's while the shell is not reaped.
    if (!exited_) signalSession(pid_, SIGHUP);
    closeMaster();
    if (exited_) return;
    cancelKill_ = scheduler_->after(kShellKillGraceMs, [self = shared_from_this()] {
      if (self->exited_) return;
      if (::kill(-self->pid_, SIGKILL) != 0) ::kill(self->pid_, SIGKILL);
      signalSession(self->pid_, SIGKILL);
    });
  }

  void pauseOutput(bool paused) override {
    paused_ = paused;
    if (!paused_ && !reading_ && !masterDone_ && master_.is_open()) read();
  }

 private:
  void read() {
    reading_ = true;
    master_.async_read_some(
        asio::buffer(buf_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          if (n > 0) self->emit(self->decoder_.decode(std::string_view(self->buf_.data(), n)));
          // EIO: the last slave end closed. Any error ends the output the same way.
          if (ec) {
            self->reading_ = false;
            self->masterDone_ = true;
            return self->maybeReport();
          }
          if (self->paused_) {
            self->reading_ = false;
            return;
          }
          self->read();
        });
  }

  void writeNext() {
    asio::async_write(
        master_, asio::buffer(pending_.front()),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) {
            self->pending_.clear();
            self->pendingBytes_ = 0;
            return;
          }
          self->pendingBytes_ -= self->pending_.front().size();
          self->pending_.pop_front();
          if (!self->pending_.empty()) self->writeNext();
        });
  }

  void waitExit() {
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        if (ec == asio::error::operation_aborted) return;
                        self->reap();
                      });
  }

  void reap() {
    // What a killed shell leaves of its session goes while the unreaped shell still holds the
    // session's id.
    if (killed_) signalSession(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return waitExit();
    // Only a shell that exited has a code; one ended by a signal has none.
    if (r == pid_ && WIFEXITED(status)) code_ = WEXITSTATUS(status);
    exited_ = true;
    boost::system::error_code ignored;
    pidfd_.close(ignored);
    if (cancelKill_) std::exchange(cancelKill_, nullptr)();
    if (masterDone_) return maybeReport();
    // Output written just before the end is still in the terminal; a background job that
    // keeps the terminal open must not hold back the end for ever.
    armDrain();
  }

  void armDrain() {
    std::weak_ptr<PtyShell> weak = weak_from_this();
    cancelDrain_ = scheduler_->after(kShellDrainMs, [weak] {
      auto self = weak.lock();
      if (!self || self->masterDone_) return;
      // Output held back for a slow office is not lost output: wait for it.
      if (self->paused_) return self->armDrain();
      self->masterDone_ = true;
      self->maybeReport();
    });
  }

  void maybeReport() {
    if (reported_ || !exited_ || !masterDone_) return;
    reported_ = true;
    if (cancelDrain_) std::exchange(cancelDrain_, nullptr)();
    takeWhatIsLeft();
    emit(decoder_.finish());
    closeMaster();
    if (exit_ && !killed_) exit_(code_);
  }

  // What the shell wrote before it ended and the read loop has not fetched yet: taken now
  // rather than lost with the master. A job still printing is cut off after a bound.
  void takeWhatIsLeft() {
    if (!master_.is_open()) return;
    std::array<char, 65536> chunk;
    for (std::size_t total = 0; total < kMaxFinalRead;) {
      ssize_t n = ::read(master_.native_handle(), chunk.data(), chunk.size());
      if (n <= 0) break;  // EAGAIN: nothing more; EIO: every slave end closed
      emit(decoder_.decode(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
      total += static_cast<std::size_t>(n);
    }
  }

  void closeMaster() {
    boost::system::error_code ignored;
    master_.close(ignored);
  }

  void emit(const std::string& text) {
    if (text.empty() || killed_) return;
    if (data_) {
      data_(text);
    } else {
      early_ += text;
    }
  }

  std::shared_ptr<Scheduler> scheduler_;
  int pid_;
  asio::posix::stream_descriptor master_, pidfd_;
  std::array<char, 65536> buf_{};
  vm::js::Utf8StreamDecoder decoder_;
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  DataFn data_;
  ExitFn exit_;
  std::string early_;
  std::optional<int> code_;
  Scheduler::Cancel cancelDrain_, cancelKill_;
  bool exited_ = false, masterDone_ = false, reported_ = false, killed_ = false;
  bool paused_ = false, reading_ = false;
};

// Blocks every signal of this thread while it lives, so that no handler of the runner runs in
// the child between fork and the reset of its dispositions.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

std::shared_ptr<PtyProcess> spawnPty(asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                                     const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ShellSpawnOptions& options) {
  // Everything the child needs is built before the fork: it may not allocate afterwards.
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  auto argv = pointers(argvStrings);
  auto envp = pointers(envStrings);
  struct termios term = defaultTermios();
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(options.cols);
  size.ws_row = static_cast<unsigned short>(options.rows);

  std::array<int, 2> report{-1, -1};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe " + errnoName(errno));
  }
  int master = -1;
  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = ::forkpty(&master, nullptr, &term, &size);
    if (pid == 0)
      becomeShell(report[1], options.cwd.c_str(), program.c_str(), argv.data(), envp.data());
  }
  int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("forkpty " + errnoName(forkErr));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // The last read after the shell's end must never wait.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // Closed on a successful exec; holds the reason when the child could not become the shell.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    if (failure.stage == 'c') {
      throw std::runtime_error("chdir " + options.cwd + " " + errnoName(failure.err));
    }
    throw vm::proc::SpawnError(program, failure.err);
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    throw std::runtime_error("pidfd_open " + errnoName(err));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto shell = std::make_shared<PtyShell>(io, std::move(scheduler), pid, master, pidfd);
  shell->start();
  return shell;
}

}  // namespace

bool ptyAvailable() {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool usable = ::grantpt(fd) == 0 && ::unlockpt(fd) == 0;
  ::close(fd);
  return usable;
}

ShellSpawner makePtySpawner(asio::io_context& io, std::shared_ptr<Scheduler> scheduler) {
  return [&io, scheduler](const std::string& program, const std::vector<std::string>& args,
                          const ShellSpawnOptions& options) {
    return spawnPty(io, scheduler, program, args, options);
  };
}

}  // namespace vm::workspace
