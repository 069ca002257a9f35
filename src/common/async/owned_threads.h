#pragma once
// Threads for work that blocks longer than a pool task should (an API turn's whole loop), kept by
// an owner that joins them when it stops: none of them runs on past the owner, as a detached
// thread would, posting into an io_context that is gone.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vm {

class OwnedThreads {
 public:
  OwnedThreads();
  // Joins every thread, waiting as long as they run. Never call it from one of them.
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `work` on a thread of its own; an exception escaping it is swallowed. Threads that have
  // ended are joined here, so a long-lived owner does not collect them.
  void start(std::function<void()> work);

  // Waits up to `limit` for every thread to end and joins them; the number still running after.
  std::size_t joinFor(std::chrono::milliseconds limit);

  std::size_t running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm
