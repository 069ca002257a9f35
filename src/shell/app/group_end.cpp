#include "shell/app/group_end.h"

#include <algorithm>

namespace vm::shell {
namespace {

using std::chrono::milliseconds;
using Next = std::function<void(bool exited)>;

// Asks the leader every `step` until it has ended or `left` has run out (none: never); then
// `next` learns which.
void awaitExit(std::weak_ptr<Scheduler> weak, std::shared_ptr<ChildProcess> child,
               milliseconds step, std::optional<milliseconds> left, Next next) {
  if (child->tryWait()) return next(true);
  if (left && *left <= milliseconds::zero()) return next(false);
  const auto scheduler = weak.lock();
  if (!scheduler) return;
  const milliseconds wait = left ? std::min(step, *left) : step;
  if (left) *left -= wait;
  scheduler->after(wait, [weak, child = std::move(child), step, left, next = std::move(next)] {
    awaitExit(weak, child, step, left, next);
  });
}

}  // namespace

void endGroup(const std::shared_ptr<Scheduler>& scheduler, std::shared_ptr<ChildProcess> child,
              milliseconds grace, std::optional<milliseconds> reapLimit,
              std::function<void()> ended) {
  const std::weak_ptr<Scheduler> weak = scheduler;
  auto done = [ended = std::move(ended)](bool) {
    if (ended) ended();
  };
  child->terminateGroup();
  awaitExit(weak, child, kGracePoll, grace,
            [weak, child, reapLimit, done = std::move(done)](bool exited) {
              // What the leader left behind in its group, or the leader itself.
              child->killGroup();
              if (exited) return done(true);
              // Reaped here, or a killed leader would stay a zombie for as long as the shell runs.
              awaitExit(weak, child, kReapPoll, reapLimit, done);
            });
}

}  // namespace vm::shell
