#pragma once
// A measured peer process: started with its own environment, standard output drained (as the
// desktop shell drains the node's), CPU time and memory read from /proc.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vm::bench {

class Child {
 public:
  // `env` replaces the whole environment. Throws std::runtime_error when it cannot start.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();  // SIGKILL when still running, then reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // User plus system time of every thread, in microseconds.
  std::int64_t cpuMicros() const;
  std::int64_t rssKiB() const;   // VmRSS
  std::int64_t peakKiB() const;  // VmHWM
  // Lines of standard output read so far.
  std::int64_t lines() const { return lines_.load(); }
  // SIGTERM, then waits up to `ms` before SIGKILL; the exit status (-signal when killed).
  int stop(int ms);

 private:
  std::int64_t statusField(const char* name) const;

  pid_t pid_ = -1;
  int out_ = -1;
  std::atomic<std::int64_t> lines_{0};
  std::thread drain_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vm::bench
