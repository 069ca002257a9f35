#pragma once
// A cancellation handle in the manner of AbortController + AbortSignal: copies share one state,
// so the owner keeps one copy to cancel and hands copies to the work it starts.
#include <functional>
#include <memory>
#include <string>

namespace vm {

class CancelSignal {
  struct State;

 public:
  // Keeps one callback registered; destroying it unregisters. When the callback is running on
  // another thread at that moment, the destructor waits for it, so a callback may safely capture
  // objects that die with the subscription.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();  // unregister now

   private:
    friend class CancelSignal;
    Subscription(std::shared_ptr<State> state, unsigned long long id);
    std::shared_ptr<State> state_;
    unsigned long long id_ = 0;
  };

  CancelSignal();  // a fresh, not yet cancelled signal

  // The first call wins; later calls change nothing. Callbacks run on the calling thread, in
  // registration order, after the signal already reads as cancelled.
  void cancel(std::string reason = "aborted") const;
  bool cancelled() const;
  std::string reason() const;  // empty until cancelled

  // Registers `fn`; when the signal is already cancelled, `fn` runs at once on this thread and
  // the returned subscription is empty.
  [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vm
