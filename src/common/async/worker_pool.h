#pragma once
// A small pool of threads for blocking work (files, hashing, HTTP) so the runner's io thread
// never blocks. Results travel back to the io_context with runAsync.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace vm {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Runs what is already queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `task` runs on one of the pool's threads; an exception escaping it is swallowed (use
  // runAsync to get errors back).
  void post(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool (4 threads), created on first use and never destroyed.
WorkerPool& defaultPool();

namespace detail {
// Runs `work` on the pool, then posts `done` to `io`; keeps `io.run()` alive meanwhile.
void runOnPool(WorkerPool& pool, boost::asio::io_context& io, std::function<void()> work,
               std::function<void()> done);
}  // namespace detail

// Runs `work` on `pool` and calls `done(result, error)` on `io`'s thread. When `work` throws,
// `result` is a default-constructed R and `error` holds the exception.
template <class R>
void runAsync(WorkerPool& pool, boost::asio::io_context& io, std::function<R()> work,
              std::function<void(R result, std::exception_ptr error)> done) {
  struct Slot {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>();
  detail::runOnPool(
      pool, io,
      [slot, work = std::move(work)] {
        try {
          slot->value.emplace(work());
        } catch (...) {
          slot->error = std::current_exception();
        }
      },
      [slot, done = std::move(done)] {
        done(slot->value ? std::move(*slot->value) : R{}, slot->error);
      });
}

// The same for work without a result.
void runAsync(WorkerPool& pool, boost::asio::io_context& io, std::function<void()> work,
              std::function<void(std::exception_ptr error)> done);

}  // namespace vm
