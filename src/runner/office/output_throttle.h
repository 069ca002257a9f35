#pragma once
// Back-pressure for everything that streams output to the office (terminals, turns, API turns,
// bot runs): a producer that can print far faster than a distant office reads stops reading its
// source while the socket carrying its messages holds more than a high mark, and reads again
// once the socket has drained below a low one. One mechanism for every stream, so the office's
// pace bounds the runner's memory the same way everywhere.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/async/scheduler.h"

namespace vm::office {

// Bytes queued on the socket a stream's messages go to, not yet written; empty or 0: no wait.
using Backlog = std::function<std::size_t()>;

inline constexpr std::size_t kBacklogHigh = 8u << 20;
inline constexpr std::size_t kBacklogLow = 1u << 20;
inline constexpr std::chrono::milliseconds kBacklogPoll{20};

class OutputThrottle {
 public:
  // `pause(true)` stops the source, `pause(false)` starts it again; called on the io thread.
  OutputThrottle(Backlog backlog, std::shared_ptr<Scheduler> scheduler,
                 std::function<void(bool paused)> pause);
  ~OutputThrottle();
  OutputThrottle(const OutputThrottle&) = delete;
  OutputThrottle& operator=(const OutputThrottle&) = delete;

  // After output was handed to the socket: pauses the source when the backlog is above the
  // high mark and polls until it is below the low one.
  void check();
  // The source is ending or being killed: reads again (its rest must reach its end) and polls
  // no more; later checks do nothing.
  void release();
  bool paused() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vm::office
