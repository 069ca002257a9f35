#include "common/async/owned_threads.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vm {

struct OwnedThreads::Impl {
  mutable std::mutex mu;
  std::condition_variable ended;
  std::map<unsigned long long, std::thread> threads;
  std::vector<unsigned long long> finished;  // returned from their work, not joined yet
  unsigned long long nextId = 0;

  // The threads that have ended, taken out for joining outside the lock.
  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> out;
    for (unsigned long long id : std::exchange(finished, {})) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      out.push_back(std::move(it->second));
      threads.erase(it);
    }
    return out;
  }
};

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

OwnedThreads::OwnedThreads() : impl_(std::make_unique<Impl>()) {}

OwnedThreads::~OwnedThreads() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->finished.clear();
    for (auto& [id, thread] : impl_->threads) all.push_back(std::move(thread));
    impl_->threads.clear();
  }
  joinAll(all);
}

void OwnedThreads::start(std::function<void()> work) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(impl_->mu);
    done = impl_->takeFinished();
    const unsigned long long id = ++impl_->nextId;
    // The thread marks itself finished under the lock, which start() holds until the handle is
    // stored: it can never be looked up before it is there. The owner joins every thread before
    // its state goes, so a plain pointer to it stays valid.
    impl_->threads.emplace(id, std::thread([impl = impl_.get(), id, work = std::move(work)] {
                             try {
                               work();
                             } catch (...) {
                               // Nobody waits for a value: the work reports through its own ways.
                             }
                             {
                               std::lock_guard lock(impl->mu);
                               impl->finished.push_back(id);
                             }
                             impl->ended.notify_all();
                           }));
  }
  joinAll(done);
}

std::size_t OwnedThreads::joinFor(std::chrono::milliseconds limit) {
  std::vector<std::thread> done;
  std::size_t left = 0;
  {
    std::unique_lock lock(impl_->mu);
    impl_->ended.wait_for(lock, limit,
                          [&] { return impl_->finished.size() == impl_->threads.size(); });
    done = impl_->takeFinished();
    left = impl_->threads.size();
  }
  joinAll(done);
  return left;
}

std::size_t OwnedThreads::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads.size() - impl_->finished.size();
}

}  // namespace vm
