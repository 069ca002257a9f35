// Starting children and following them on the io_context: a pidfd tells when
// the child ended, the pipes when its output is complete.
#include "common/sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>

namespace vm::proc {
namespace asio = boost::asio;
namespace {

bool groupAlive(int pgid) { return pgid > 0 && ::kill(-pgid, 0) == 0; }

// Signal the group; when that fails (no such group, or not ours), the child alone.
void signalTree(int pid, int sig, bool childReaped) {
  if (::kill(-pid, sig) == 0) return;
  if (!childReaped) ::kill(pid, sig);
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) throw SpawnError("pipe", errno);
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  int end(int i) const { return fds_[i]; }
  int release(int i) {
    int fd = fds_[i];
    fds_[i] = -1;
    return fd;
  }
  void closeEnd(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

class PosixChild final : public Child, public std::enable_shared_from_this<PosixChild> {
 public:
  PosixChild(asio::io_context& io, int pid, int outFd, int errFd, int inFd)
      : io_(io), pid_(pid), out_(io, outFd), err_(io), in_(io), timer_(io) {
    if (errFd >= 0) {
      err_.assign(errFd);
    } else {
      errEof_ = true;
    }
    if (inFd >= 0) in_.assign(inFd);
  }

  // Throws std::system_error when the child cannot be followed (it is ended then).
  void start() {
    watchExit(io_, pid_, [self = shared_from_this()](ExitInfo info) { self->reaped(info); });
    readPipe(out_, outBuf_, outEof_, true);
    if (err_.is_open()) readPipe(err_, errBuf_, errEof_, false);
  }

  int pid() const override { return pid_; }
  void onStdout(DataFn fn) override { onStdout_ = std::move(fn); }
  void onStderr(DataFn fn) override { onStderr_ = std::move(fn); }
  void onExit(ExitFn fn) override { onExit_ = std::move(fn); }
  void onClose(ExitFn fn) override { onClose_ = std::move(fn); }
  std::optional<int> exitCode() const override { return code_; }
  std::optional<int> signalCode() const override { return signal_; }
  bool exited() const override { return exited_; }
  bool closed() const override { return closed_; }

  void writeStdin(std::string bytes) override {
    if (!in_.is_open() || stdinClosing_ || bytes.empty()) return;
    pending_.push_back(std::move(bytes));
    if (pending_.size() == 1) writeNext();
  }

  void closeStdin() override {
    stdinClosing_ = true;
    if (pending_.empty()) closeIn();
  }

  void closeOutput() override {
    // The pending reads complete with operation_aborted and count as the pipes' end.
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
    endParked();
  }

  void pauseOutput(bool paused) override {
    if (paused_ == paused) return;
    paused_ = paused;
    if (paused) return;
    // A pipe whose read completed while paused waits for its next read here.
    if (std::exchange(outParked_, false)) readPipe(out_, outBuf_, outEof_, true);
    if (std::exchange(errParked_, false)) readPipe(err_, errBuf_, errEof_, false);
  }

  void terminateTree(Platform platform, std::chrono::milliseconds grace) override;

  void abandonOutput() override {
    boost::system::error_code ignored;
    // Pending reads end with operation_aborted, which marks the pipe's end and may close.
    out_.close(ignored);
    err_.close(ignored);
    endParked();
  }

 private:
  void reaped(const ExitInfo& info) {
    code_ = info.code;
    signal_ = info.signal;
    exited_ = true;
    if (onExit_) onExit_(code_, signal_);
    maybeClose();
  }

  void readPipe(asio::posix::stream_descriptor& pipe, std::array<char, 65536>& buf, bool& eof,
                bool isOut) {
    pipe.async_read_some(asio::buffer(buf),
                         [self = shared_from_this(), &pipe, &buf, &eof, isOut](
                             const boost::system::error_code& ec, std::size_t n) {
                           if (n > 0) {
                             auto& fn = isOut ? self->onStdout_ : self->onStderr_;
                             if (fn) fn(std::string_view(buf.data(), n));
                           }
                           if (ec) {
                             eof = true;
                             boost::system::error_code ignored;
                             pipe.close(ignored);
                             self->maybeClose();
                             return;
                           }
                           if (!pipe.is_open()) {  // closed by the handler above
                             eof = true;
                             return self->maybeClose();
                           }
                           if (self->paused_) {
                             (isOut ? self->outParked_ : self->errParked_) = true;
                             return;
                           }
                           self->readPipe(pipe, buf, eof, isOut);
                         });
  }

  // Closed pipes that had no read pending (paused) reach their end here; the close, if due,
  // follows from the loop, not from inside the caller.
  void endParked() {
    bool ended = false;
    if (std::exchange(outParked_, false)) ended = outEof_ = true;
    if (std::exchange(errParked_, false)) ended = errEof_ = true;
    if (ended) asio::post(io_, [self = shared_from_this()] { self->maybeClose(); });
  }

  void writeNext() {
    asio::async_write(
        in_, asio::buffer(pending_.front()),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) {
            self->pending_.clear();
            self->closeIn();
            return;
          }
          self->pending_.pop_front();
          if (!self->pending_.empty()) return self->writeNext();
          if (self->stdinClosing_) self->closeIn();
        });
  }

  void closeIn() {
    boost::system::error_code ignored;
    in_.close(ignored);
  }

  void maybeClose() {
    if (closed_ || !exited_ || !outEof_ || !errEof_) return;
    closed_ = true;
    // A grandchild that outlived the child may still be due its SIGKILL.
    if (!groupAlive(pid_)) timer_.cancel();
    closeIn();
    // Nothing follows the close: the handlers go with it, so an owner that keeps this child and
    // captured itself in them is not kept alive by the child.
    auto onClose = std::move(onClose_);
    onClose_ = nullptr;
    onStdout_ = nullptr;
    onStderr_ = nullptr;
    onExit_ = nullptr;
    if (onClose) onClose(code_, signal_);
  }

  asio::io_context& io_;
  int pid_;
  asio::posix::stream_descriptor out_, err_, in_;
  asio::steady_timer timer_;
  std::array<char, 65536> outBuf_{}, errBuf_{};
  bool outEof_ = false, errEof_ = false, exited_ = false, closed_ = false;
  bool paused_ = false, outParked_ = false, errParked_ = false;  // parked: read, not yet re-armed
  bool stdinClosing_ = false;
  std::optional<int> code_, signal_;
  std::deque<std::string> pending_;
  DataFn onStdout_, onStderr_;
  ExitFn onExit_, onClose_;
};

void PosixChild::terminateTree(Platform platform, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // After the child was reaped its pid names its group only while a member still lives (the
  // kernel does not reuse a pid that is a live group's id).
  if (exited_ && (platform == Platform::win32 || !groupAlive(pid_))) return;
  if (platform == Platform::win32) {
    try {
      spawnCommand(io_, "taskkill", {"/pid", std::to_string(pid_), "/T", "/F"});
    } catch (...) {
      ::kill(pid_, SIGTERM);
    }
    return;
  }
  signalTree(pid_, SIGTERM, exited_);
  timer_.expires_after(grace);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (groupAlive(self->pid_)) {
      ::kill(-self->pid_, SIGKILL);
    } else if (!self->exited_) {
      ::kill(self->pid_, SIGKILL);
    }
  });
}

struct Plan {
  std::string program;
  std::vector<std::string> argv;
};

Plan planFor(const std::string& command, const std::vector<std::string>& args, Platform platform) {
  Plan plan;
  if (platform == Platform::win32 && isWindowsBatchFile(command)) {
    std::string line = windowsCmdLine(command, args);  // throws before anything starts
    const char* comspec = std::getenv("ComSpec");
    plan.program = comspec && *comspec ? comspec : "cmd.exe";
    plan.argv = {plan.program, "/d", "/s", "/c", "\"" + line + "\""};
    return plan;
  }
  plan.program = command;
  plan.argv.push_back(command);
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  return plan;
}

}  // namespace

SpawnError::SpawnError(const std::string& command, int errnum)
    : std::runtime_error("spawn " + command + " " + errnoName(errnum)),
      errnum_(errnum),
      code_(errnoName(errnum)) {}

std::shared_ptr<Child> spawnCommand(asio::io_context& io, const std::string& command,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options) {
  Plan plan = planFor(command, args, options.platform.value_or(currentPlatform()));
  Env env = options.env ? *options.env : currentEnv();
  std::string path = resolveCommand(plan.program, env);

  Pipe out, err, in;
  LaunchOptions launchOptions;
  launchOptions.path = std::move(path);
  launchOptions.argv = plan.argv;
  launchOptions.env = std::move(env);
  launchOptions.cwd = options.cwd;
  launchOptions.stdio = {options.stdinMode == StdinMode::pipe ? in.end(0) : -1, out.end(1),
                         options.mergeStderr ? out.end(1) : err.end(1)};
  launchOptions.group =
      options.newSession ? LaunchOptions::Group::session : LaunchOptions::Group::own;
  launchOptions.parentDeathSignal = options.parentDeathSignal;
  const int pid = launch(launchOptions);  // a LaunchError is a SpawnError naming plan.program

  int inFd = options.stdinMode == StdinMode::pipe ? in.release(1) : -1;
  auto child = std::make_shared<PosixChild>(io, pid, out.release(0),
                                            options.mergeStderr ? -1 : err.release(0), inFd);
  try {
    child->start();
  } catch (const std::system_error& e) {
    throw SpawnError(plan.program, e.code().value());
  }
  return child;
}

void killTree(Child& child, std::optional<Platform> platform, std::chrono::milliseconds grace) {
  try {
    child.terminateTree(platform.value_or(currentPlatform()), grace);
  } catch (...) {
    // Ending a tree never fails its caller.
  }
}

}  // namespace vm::proc
