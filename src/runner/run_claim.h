#pragma once
// What `run` makes sure of before it opens anything: a work root that is a folder, and that no
// other node runs on the same config file (both would connect with one device token, and the
// one ending last would delete the other's extension-bridge.json).
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vm::runner {

// A refusal; its message is the Turkish text for standard error.
class ClaimError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The work root as a folder: kept when it is one; created when it is missing and its parent
// folder exists (the default work root with all its parents). Throws ClaimError otherwise.
void prepareWorkRoot(const std::filesystem::path& workRoot, bool isDefault);

// Holds an exclusive lock on `<config>.lock` beside the config file until destroyed (or the
// process ends, however it ends). The lock file itself stays: removing it would let a third run
// lock a fresh file while the second still holds the old one.
// Longer than a runner takes from its signal to its shutdown's first step.
inline constexpr std::chrono::milliseconds kRunLockWait{3000};

class RunLock {
 public:
  // Waits up to `wait` for a node that is ending (the desktop shell starts the next runner
  // right after signalling the last one), then throws ClaimError.
  static std::unique_ptr<RunLock> acquire(const std::filesystem::path& configPath,
                                          std::chrono::milliseconds wait);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vm::runner
