#include "runner/office/output_throttle.h"

#include <utility>

namespace vm::office {

struct OutputThrottle::State : std::enable_shared_from_this<State> {
  Backlog backlog;
  std::shared_ptr<Scheduler> scheduler;
  std::function<void(bool)> pause;
  Scheduler::Cancel poll;
  bool paused = false;
  bool released = false;

  std::size_t queued() const { return backlog ? backlog() : 0; }

  void setPaused(bool value) {
    if (paused == value) return;
    paused = value;
    if (pause) pause(value);
  }

  void schedule() {
    std::weak_ptr<State> weak = weak_from_this();
    poll = scheduler->after(kBacklogPoll, [weak] {
      auto self = weak.lock();
      if (!self || self->released) return;
      if (self->queued() > kBacklogLow) return self->schedule();
      self->poll = nullptr;
      self->setPaused(false);
    });
  }

  void stopPolling() {
    if (poll) std::exchange(poll, nullptr)();
  }
};

OutputThrottle::OutputThrottle(Backlog backlog, std::shared_ptr<Scheduler> scheduler,
                               std::function<void(bool paused)> pause)
    : state_(std::make_shared<State>()) {
  state_->backlog = std::move(backlog);
  state_->scheduler = std::move(scheduler);
  state_->pause = std::move(pause);
}

OutputThrottle::~OutputThrottle() { state_->stopPolling(); }

void OutputThrottle::check() {
  auto& s = *state_;
  if (s.released || s.paused || !s.scheduler || s.queued() <= kBacklogHigh) return;
  s.setPaused(true);
  s.schedule();
}

void OutputThrottle::release() {
  auto& s = *state_;
  if (s.released) return;
  s.released = true;
  s.stopPolling();
  s.setPaused(false);
}

bool OutputThrottle::paused() const { return state_->paused; }

}  // namespace vm::office
