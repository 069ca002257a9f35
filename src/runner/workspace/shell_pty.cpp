// Shells on real pseudo-terminals. The child leads a session of its own with the terminal as
// its controlling terminal; the parent follows the master on the io_context (EIO once every
// slave end is closed) and the child's end through the common exit watch.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/async/scheduler.h"
#include "common/text/jstext.h"
#include "runner/workspace/shell_process.h"

namespace vm::workspace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

// Keyboard input the shell has not read yet; beyond it further input is dropped rather than
// held without bound.
constexpr std::size_t kMaxPendingInput = 8u << 20;
// Output still taken from the terminal once the shell's end is reported.
constexpr std::size_t kMaxFinalRead = 1u << 20;

using vm::proc::errnoName;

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

// Every process of the session `sid` (a shell's, as its leader) gets `sig`. Only called while
// the shell is not reaped, so the id is still the shell's.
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

class PtyShell final : public PtyProcess, public std::enable_shared_from_this<PtyShell> {
 public:
  PtyShell(asio::io_context& io, std::shared_ptr<Scheduler> scheduler, int pid, int master)
      : io_(io), scheduler_(std::move(scheduler)), pid_(pid), master_(io, master) {}

  ~PtyShell() override {
    if (cancelDrain_) cancelDrain_();
  }

  // Throws std::system_error when the shell's end cannot be followed (it is ended then).
  void start() {
    // What a killed shell leaves of its session goes while the unreaped shell still holds the
    // session's id.
    vm::proc::watchExit(
        io_, pid_, [self = shared_from_this()](vm::proc::ExitInfo info) { self->reaped(info); },
        [self = shared_from_this()] {
          if (self->killed_) signalSession(self->pid_, SIGKILL);
        });
    read();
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

  // Hang-up as a closed terminal window gives it, then SIGKILL for a shell that ignores it.
  // Hang-up as a closed terminal window gives it, then SIGKILL for what ignores it. An
  // interactive shell puts each job in a group of its own, and a job's daemonised child leaves
  // the shell's jobs altogether; only the session still holds them all.
  void kill() override {
    if (killed_) return;
    killed_ = true;
    if (!exited_) {
      if (::kill(-pid_, SIGHUP) != 0) ::kill(pid_, SIGHUP);
      signalSession(pid_, SIGHUP);
    }
    closeMaster();
    if (exited_) return;
    // The shell keeps this timer's cancel, so the timer holds the shell weakly: the exit watch
    // keeps it until it is reaped, and a reaped shell needs no SIGKILL.
    cancelKill_ = scheduler_->after(kShellKillGraceMs, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->exited_) return;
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

  void reaped(const vm::proc::ExitInfo& info) {
    // Only a shell that exited has a code; one ended by a signal has none.
    code_ = info.code;
    exited_ = true;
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

  asio::io_context& io_;
  std::shared_ptr<Scheduler> scheduler_;
  int pid_;
  asio::posix::stream_descriptor master_;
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

// Starts the shell in a session of its own with the terminal's slave end as its controlling
// terminal and standard streams; throws the reason it could not start.
int launchOnTerminal(int slave, const std::string& program, const std::vector<std::string>& args,
                     const ShellSpawnOptions& options) {
  vm::proc::LaunchOptions launch;
  launch.path = program;
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = options.env;
  launch.cwd = options.cwd;
  launch.stdio = {slave, slave, slave};
  launch.group = vm::proc::LaunchOptions::Group::session;
  launch.controllingTerminal = true;
  launch.parentDeathSignal = SIGKILL;
  try {
    return vm::proc::launch(launch);
  } catch (const vm::proc::LaunchError& e) {
    using Step = vm::proc::LaunchError::Step;
    if (e.step() == Step::chdir) {
      throw std::runtime_error("chdir " + options.cwd + " " + errnoName(e.errnum()));
    }
    if (e.step() == Step::fork) throw std::runtime_error("forkpty " + errnoName(e.errnum()));
    throw;
  }
}

std::shared_ptr<PtyProcess> spawnPty(asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                                     const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ShellSpawnOptions& options) {
  struct termios term = defaultTermios();
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(options.cols);
  size.ws_row = static_cast<unsigned short>(options.rows);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, &term, &size) != 0) {
    throw std::runtime_error("forkpty " + errnoName(errno));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int pid = -1;
  try {
    pid = launchOnTerminal(slave, program, args, options);
  } catch (...) {
    ::close(slave);
    ::close(master);
    throw;
  }
  // The master reads EIO once the shell and all it started have closed the terminal: our own
  // slave end must not hold it open.
  ::close(slave);
  // The last read after the shell's end must never wait.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  auto shell = std::make_shared<PtyShell>(io, std::move(scheduler), pid, master);
  try {
    shell->start();
  } catch (const std::system_error& e) {
    throw std::runtime_error("pidfd_open " + errnoName(e.code().value()));
  }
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
