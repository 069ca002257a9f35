#pragma once
// The shell's timers: one thread that runs nothing but the scheduler's callbacks, so polls,
// back-off and shutdown waits never hold up the event loop or a worker.
#include <memory>
#include <thread>

#include "common/async/scheduler.h"

namespace vm::shell {

class TimerThread {
 public:
  TimerThread();
  // Stops the thread; timers still pending never run. The scheduler stays valid for whoever
  // still holds it (a command finishing on a worker): its timers are then simply dropped.
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Timers may be set from any thread (each is an object of its own on a thread-safe context);
  // their callbacks run on this thread.
  const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }

 private:
  struct Context;
  std::shared_ptr<Context> context_;
  std::shared_ptr<Scheduler> scheduler_;  // shares ownership of context_
  std::thread thread_;
};

}  // namespace vm::shell
