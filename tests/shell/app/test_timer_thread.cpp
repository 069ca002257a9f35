#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/app/timer_thread.h"

namespace vm::shell {
namespace {

using namespace std::chrono_literals;

TEST(ShellTimerThread, RunsTimersOnItsOwnThreadAndDropsThemOnceGone) {
  std::shared_ptr<Scheduler> kept;
  {
    TimerThread timers;
    kept = timers.scheduler();
    std::promise<std::thread::id> ranOn;
    auto ran = ranOn.get_future();
    // Set from a thread of its own, as a page command on a worker would.
    std::thread([&] {
      kept->after(0ms, [&] { ranOn.set_value(std::this_thread::get_id()); });
    }).join();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    kept->after(1h, [] { FAIL() << "a pending timer ran at shutdown"; });
  }
  // A holder that outlives the thread (a command still finishing) may still set timers; they
  // never run.
  kept->after(0ms, [] { FAIL() << "a timer ran after its thread ended"; });
  kept.reset();
}

}  // namespace
}  // namespace vm::shell
