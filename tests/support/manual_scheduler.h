#pragma once
// A Scheduler that never fires by itself: tests fire entries by hand, so time-outs, periods and
// back-off are driven without waiting.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/async/scheduler.h"

namespace vm::testing {

class ManualScheduler : public Scheduler {
 public:
  struct Entry {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
    bool cancelled = false;
    bool fired = false;
  };

  Cancel after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>(Entry{delay, std::move(fn)});
    entries_.push_back(entry);
    std::weak_ptr<Entry> weak = entry;
    return [weak] {
      if (auto e = weak.lock()) e->cancelled = true;
    };
  }

  // Pending (not cancelled, not fired) entries with this delay.
  std::vector<std::shared_ptr<Entry>> pending(std::chrono::milliseconds delay) const {
    std::vector<std::shared_ptr<Entry>> out;
    for (const auto& e : entries_) {
      if (!e->cancelled && !e->fired && e->delay == delay) out.push_back(e);
    }
    return out;
  }

  std::vector<std::shared_ptr<Entry>> allPending() const {
    std::vector<std::shared_ptr<Entry>> out;
    for (const auto& e : entries_) {
      if (!e->cancelled && !e->fired) out.push_back(e);
    }
    return out;
  }

  // Fires the oldest pending entry with this delay; false when there is none.
  bool fire(std::chrono::milliseconds delay) {
    auto list = pending(delay);
    if (list.empty()) return false;
    list.front()->fired = true;
    list.front()->fn();
    return true;
  }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace vm::testing
