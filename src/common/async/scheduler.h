#pragma once
// Timers behind an interface, so tests drive time-outs, periods and back-off
// without waiting. Every engine with a time-out or period takes one.
#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace vm {

class Scheduler {
 public:
  using Cancel = std::function<void()>;
  virtual ~Scheduler() = default;
  // Runs `fn` once on the io thread after `delay`; the returned function cancels it (harmless
  // after it ran).
  virtual Cancel after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

std::shared_ptr<Scheduler> makeAsioScheduler(boost::asio::io_context& io);

}  // namespace vm
