#include "common/async/worker_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vm {

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::size_t idle = 0;  // threads waiting for work
  bool waking = false;   // a thread was woken and has not taken up work yet
  std::vector<std::thread> threads;

  // Whether a sleeping thread should be woken for queued work; callers hold `mu` and notify
  // after letting go of it. One wake at a time: the thread it wakes passes it on when more work
  // waits, so whoever queues a run of small tasks pays for one wake, not one per task.
  bool shouldWake() {
    if (idle == 0 || waking || queue.empty()) return false;
    waking = true;
    return true;
  }

  void loop() {
    for (;;) {
      std::function<void()> task;
      bool passOn = false;
      {
        std::unique_lock lock(mu);
        ++idle;
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        --idle;
        waking = false;
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
        passOn = shouldWake();
      }
      if (passOn) wake.notify_one();
      try {
        task();
      } catch (...) {
        // post() promises nothing back; runAsync carries errors itself.
      }
    }
  }
};

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from one of its own tasks: cannot join itself
    } else {
      t.join();
    }
  }
}

void WorkerPool::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(std::move(task));
    wake = impl_->shouldWake();
  }
  if (wake) impl_->wake.notify_one();
}

WorkerPool& defaultPool() {
  // Never destroyed: tasks may still be running while static destructors run at exit.
  static WorkerPool* pool = new WorkerPool(4);
  return *pool;
}

namespace {

// The pool's finished work on its way back to one io_context. Completions that finish while
// the io thread is busy wait together and run in one handler: the io thread is woken once for
// them, and the answers they write go out in the same round (one send for the lot).
class PoolReturns : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  explicit PoolReturns(boost::asio::io_context& io) : service(io), io_(io) {}

  void push(std::function<void()> done) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = queue_.empty();
      queue_.push_back(std::move(done));
    }
    if (first) boost::asio::post(io_, [this] { drain(); });
  }

 private:
  void drain() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      try {
        batch[i]();
      } catch (...) {
        // The rest still run, each once, in order: ahead of what came in meanwhile.
        if (i + 1 < batch.size()) {
          bool post = false;
          {
            std::lock_guard lock(mu_);
            post = queue_.empty();
            queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + i + 1),
                          std::make_move_iterator(batch.end()));
          }
          if (post) boost::asio::post(io_, [this] { drain(); });
        }
        throw;
      }
    }
  }

  void shutdown() override {
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }

  boost::asio::io_context& io_;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
};

boost::asio::io_context::id PoolReturns::id;

}  // namespace

namespace detail {

void runOnPool(WorkerPool& pool, boost::asio::io_context& io, std::function<void()> work,
               std::function<void()> done) {
  auto guard =
      std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io.get_executor());
  PoolReturns& returns = boost::asio::use_service<PoolReturns>(io);
  pool.post([&returns, guard, work = std::move(work), done = std::move(done)]() mutable {
    work();
    returns.push([guard, done = std::move(done)] {
      guard->reset();
      done();
    });
  });
}

}  // namespace detail

void runAsync(WorkerPool& pool, boost::asio::io_context& io, std::function<void()> work,
              std::function<void(std::exception_ptr error)> done) {
  auto error = std::make_shared<std::exception_ptr>();
  detail::runOnPool(
      pool, io,
      [error, work = std::move(work)] {
        try {
          work();
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [error, done = std::move(done)] { done(*error); });
}

}  // namespace vm
