#pragma once
// Ending a child's process group on the scheduler: nothing blocks while the child is given its
// time, so the caller (the event loop, when quitting) stays free.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/async/scheduler.h"
#include "shell/platform/platform.h"

namespace vm::shell {

// How often the leader is asked whether it has ended, during the grace time and after SIGKILL.
inline constexpr std::chrono::milliseconds kGracePoll{100};
inline constexpr std::chrono::milliseconds kReapPoll{10};

// SIGTERM to the group, up to `grace` for the leader to end, then SIGKILL to whatever of the
// group is left, and the leader reaped (waiting at most `reapLimit` when one is given). `ended`
// runs after that, on the scheduler or, when the leader ends at once, before this returns.
// The scheduler is held weakly: a scheduler that is gone ends the sequence where it stands.
void endGroup(const std::shared_ptr<Scheduler>& scheduler, std::shared_ptr<ChildProcess> child,
              std::chrono::milliseconds grace, std::optional<std::chrono::milliseconds> reapLimit,
              std::function<void()> ended = {});

}  // namespace vm::shell
