// The worker pool, results posted back to the io thread, owned threads and cancel signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "common/async/cancel.h"
#include "common/async/owned_threads.h"
#include "common/async/worker_pool.h"

using vm::CancelSignal;

TEST(WorkerPool, ResultsAndErrorsArriveOnTheIoThread) {
  boost::asio::io_context io;
  vm::WorkerPool pool(2);
  auto ioThread = std::this_thread::get_id();
  std::vector<std::string> seen;
  vm::runAsync<int>(
      pool, io,
      [&] {
        EXPECT_NE(std::this_thread::get_id(), ioThread);
        return 42;
      },
      [&](int value, std::exception_ptr err) {
        EXPECT_EQ(std::this_thread::get_id(), ioThread);
        EXPECT_FALSE(err);
        seen.push_back(std::to_string(value));
      });
  vm::runAsync<std::string>(
      pool, io, []() -> std::string { throw std::runtime_error("disk gone"); },
      [&](std::string value, std::exception_ptr err) {
        EXPECT_EQ(value, "");
        try {
          std::rethrow_exception(err);
        } catch (const std::runtime_error& e) {
          seen.push_back(e.what());
        }
      });
  vm::runAsync(
      pool, io, [] {}, [&](std::exception_ptr err) { seen.push_back(err ? "err" : "void"); });
  io.run();  // returns only once every result has been delivered
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "disk gone", "void"}));
}

// Results that finish together run together on the io thread; one that throws out of the loop
// loses none of the others, and the order they finished in is kept.
TEST(WorkerPool, EveryResultArrivesOnceInOrderWhenOneThrows) {
  boost::asio::io_context io;
  vm::WorkerPool pool(1);
  std::vector<int> seen;
  for (int i = 0; i < 200; ++i) {
    vm::runAsync<int>(
        pool, io, [i] { return i; },
        [&](int value, std::exception_ptr) {
          if (value == 50 || value == 51) throw std::runtime_error("handler failed");
          seen.push_back(value);
        });
  }
  int thrown = 0;
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::runtime_error&) {
      ++thrown;
      io.restart();
    }
  }
  EXPECT_EQ(thrown, 2);
  std::vector<int> expected;
  for (int i = 0; i < 200; ++i) {
    if (i != 50 && i != 51) expected.push_back(i);
  }
  EXPECT_EQ(seen, expected);
}

TEST(WorkerPool, DestructionRunsWhatWasQueued) {
  std::atomic<int> done{0};
  {
    vm::WorkerPool pool(1);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
    pool.post([] { throw std::runtime_error("ignored"); });
    pool.post([&] { ++done; });
  }
  EXPECT_EQ(done, 101);
}

// A bounded join leaves a thread that has not ended running and says so; the owner's end waits
// for it. Threads that ended are joined as the next one starts.
TEST(OwnedThreads, JoinedByTheOwnerNeverLeftRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  {
    vm::OwnedThreads threads;
    threads.start([&] { ++ended; });
    threads.start([] { throw std::runtime_error("kayboldu"); });
    EXPECT_EQ(threads.joinFor(std::chrono::seconds(10)), 0u);
    EXPECT_EQ(ended, 1);
    threads.start([&, released] {
      released.wait();
      ++ended;
    });
    EXPECT_EQ(threads.joinFor(std::chrono::milliseconds(50)), 1u);
    EXPECT_EQ(threads.running(), 1u);
    release.set_value();
  }
  EXPECT_EQ(ended, 2);
}

TEST(CancelSignal, CallbacksRunOnceInOrderAfterTheStateFlips) {
  CancelSignal signal;
  CancelSignal copy = signal;  // copies share one state
  std::vector<std::string> calls;
  auto a = signal.onCancel([&] {
    EXPECT_TRUE(copy.cancelled());
    calls.push_back("a:" + copy.reason());
  });
  auto dropped = signal.onCancel([&] { calls.push_back("dropped"); });
  auto b = copy.onCancel([&] { throw std::runtime_error("a failing callback"); });
  auto c = signal.onCancel([&] { calls.push_back("c"); });
  dropped.reset();
  EXPECT_FALSE(signal.cancelled());
  copy.cancel("bağlantı koptu");
  signal.cancel("second");  // no effect
  EXPECT_EQ(calls, (std::vector<std::string>{"a:bağlantı koptu", "c"}));
  EXPECT_EQ(signal.reason(), "bağlantı koptu");
  // Late subscribers hear at once.
  auto late = signal.onCancel([&] { calls.push_back("late"); });
  EXPECT_EQ(calls.back(), "late");
}

TEST(CancelSignal, ACallbackMayDropAnotherSubscription) {
  CancelSignal signal;
  std::vector<std::string> calls;
  CancelSignal::Subscription second;
  auto first = signal.onCancel([&] {
    calls.push_back("first");
    second.reset();
  });
  second = signal.onCancel([&] { calls.push_back("second"); });
  signal.cancel();
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(CancelSignal, UnsubscribingWaitsForARunningCallback) {
  CancelSignal signal;
  std::promise<void> started, release;
  std::atomic<bool> callbackDone{false};
  auto sub = std::make_unique<CancelSignal::Subscription>(signal.onCancel([&] {
    started.set_value();
    release.get_future().wait();
    callbackDone = true;
  }));
  std::thread canceller([&] { signal.cancel(); });
  started.get_future().wait();
  std::thread unsubscriber([&] {
    sub.reset();
    // Only now may the callback's captures die.
    EXPECT_TRUE(callbackDone);
  });
  release.set_value();
  unsubscriber.join();
  canceller.join();
}

// Tasks queued in a run wake one thread, which passes the wake on: every thread still joins in
// (these four only finish together), and a task queued while all are busy is not left behind.
TEST(WorkerPool, QueuedRunsReachEveryThread) {
  vm::WorkerPool pool(4);
  for (int round = 0; round < 50; ++round) {
    std::latch together(4);
    std::atomic<int> finished{0};
    std::promise<void> all;
    for (int i = 0; i < 5; ++i) {
      pool.post([&, i] {
        if (i < 4) together.arrive_and_wait();
        if (++finished == 5) all.set_value();
      });
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "round " << round;
  }
}
