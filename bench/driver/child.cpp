#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/sys/process.h"

namespace vm::bench {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  vm::proc::LaunchOptions options;
  options.path = argv.at(0);
  options.argv = argv;
  options.env = vm::proc::Env(env.begin(), env.end());
  // Its errors reach the terminal; it stays in the driver's group, so Ctrl-C ends both.
  options.stdio = {-1, pipeFds[1], STDERR_FILENO};
  options.group = vm::proc::LaunchOptions::Group::inherit;
  try {
    pid_ = vm::proc::launch(options);
  } catch (...) {  // a LaunchError: "spawn <program> <code>"
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw;
  }
  ::close(pipeFds[1]);
  out_ = pipeFds[0];
  drain_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::int64_t count = 0;
      for (ssize_t i = 0; i < n; ++i) count += buf[i] == '\n';
      lines_ += count;
    }
  });
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (drain_.joinable()) drain_.join();
  if (out_ >= 0) ::close(out_);
}

int Child::stop(int ms) {
  if (!reaped_) {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!reaped_) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
      } else if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
      } else {
        ::usleep(2000);
      }
    }
  }
  if (drain_.joinable()) drain_.join();
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

std::int64_t Child::cpuMicros() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // After the name: state, then fields 4..13, utime and stime are the 14th and 15th overall.
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return (utime + stime) * 1000000LL / ticks;
}

std::int64_t Child::statusField(const char* name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  const std::size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':') {
      return std::atoll(line.c_str() + len + 1);
    }
  }
  return 0;
}

std::int64_t Child::rssKiB() const { return statusField("VmRSS"); }
std::int64_t Child::peakKiB() const { return statusField("VmHWM"); }

}  // namespace vm::bench
