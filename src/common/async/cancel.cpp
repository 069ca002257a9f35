#include "common/async/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vm {

struct CancelSignal::State {
  std::mutex mu;
  std::condition_variable idle;
  bool cancelled = false;
  std::string reason;
  unsigned long long nextId = 1;
  std::map<unsigned long long, std::function<void()>> callbacks;
  // The callback being run by cancel(), so an unsubscribe from another thread can wait for it.
  unsigned long long running = 0;
  std::thread::id runner;
};

CancelSignal::Subscription::Subscription(std::shared_ptr<State> state, unsigned long long id)
    : state_(std::move(state)), id_(id) {}

CancelSignal::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelSignal::Subscription& CancelSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelSignal::Subscription::~Subscription() { reset(); }

void CancelSignal::Subscription::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] {
      return state_->running != id_ || state_->runner == std::this_thread::get_id();
    });
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel(std::string reason) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->reason = std::move(reason);
    state_->runner = std::this_thread::get_id();
  }
  // One at a time, re-reading the map each round: a callback may unsubscribe others.
  unsigned long long after = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->callbacks.upper_bound(after);
      if (it == state_->callbacks.end()) break;
      after = it->first;
      fn = it->second;
      state_->running = after;
    }
    try {
      fn();
    } catch (...) {
      // A failing callback must not keep the others from hearing about the cancellation.
    }
    {
      std::lock_guard lock(state_->mu);
      state_->running = 0;
    }
    state_->idle.notify_all();
  }
  // Destroyed outside the lock: a capture's destructor may touch this signal again.
  std::map<unsigned long long, std::function<void()>> done;
  std::lock_guard lock(state_->mu);
  done.swap(state_->callbacks);
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

std::string CancelSignal::reason() const {
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

CancelSignal::Subscription CancelSignal::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

}  // namespace vm
