// One verification step: the user's shell with the command, its two output pipes decoded and
// interleaved into one bounded text, a time-out, the call's cancel signal and a process-group
// kill. The step always ends: a process that escaped the group and holds the pipes is given a
// bounded time after the exit or the kill.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/async/scheduler.h"
#include "common/text/jstext.h"
#include "runner/workspace/verify_engine.h"

namespace vm::workspace {
namespace {

constexpr std::size_t kCaptureMax = 32768;  // UTF-16 units; then only the last kCaptureKeep stay
constexpr std::size_t kCaptureKeep = 16384;

class Step : public std::enable_shared_from_this<Step> {
 public:
  using Done = std::function<void(std::optional<StepOutcome>, std::string)>;

  Step(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
       const VerifyEngineOptions& options, Done done)
      : io_(io),
        scheduler_(std::move(scheduler)),
        drainAfterExit_(options.drainAfterExit),
        drainAfterKill_(options.drainAfterKill),
        done_(std::move(done)) {}

  void start(std::shared_ptr<proc::Child> child, int timeoutSec, const CancelSignal& cancel) {
    child_ = std::move(child);
    auto self = shared_from_this();
    child_->onStdout([self](std::string_view bytes) { self->append(self->outDecoder_, bytes); });
    child_->onStderr([self](std::string_view bytes) { self->append(self->errDecoder_, bytes); });
    child_->onExit([self](std::optional<int>, std::optional<int>) { self->exited(); });
    child_->onClose([self](std::optional<int>, std::optional<int>) { self->finish(); });
    std::weak_ptr<Step> weak = self;
    cancelTimeout_ = scheduler_->after(std::chrono::seconds(timeoutSec), [weak] {
      auto step = weak.lock();
      if (!step || step->finished_ || step->child_->exited()) return;
      step->timedOut_ = true;
      step->kill();
    });
    subscription_ = cancel.onCancel([weak, &io = io_] {
      boost::asio::post(io, [weak] {
        auto step = weak.lock();
        if (!step || step->finished_ || step->child_->exited() || step->timedOut_) return;
        step->aborted_ = true;
        step->kill();
      });
    });
  }

 private:
  void append(js::Utf8StreamDecoder& decoder, std::string_view bytes) {
    if (finished_) return;
    text_ += decoder.decode(bytes);
    const std::size_t units = js::utf16Length(text_);
    if (units > kCaptureMax) text_ = js::sliceUtf16(text_, units - kCaptureKeep, units);
  }

  void kill() {
    if (killed_) return;
    killed_ = true;
    if (::kill(-child_->pid(), SIGKILL) != 0) ::kill(child_->pid(), SIGKILL);
    armSettle(drainAfterKill_);
  }

  void exited() {
    if (cancelTimeout_) std::exchange(cancelTimeout_, nullptr)();
    armSettle(drainAfterExit_);
  }

  void armSettle(std::chrono::milliseconds delay) {
    if (cancelSettle_) std::exchange(cancelSettle_, nullptr)();
    std::weak_ptr<Step> weak = shared_from_this();
    cancelSettle_ = scheduler_->after(delay, [weak] {
      if (auto step = weak.lock()) step->finish();
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (cancelTimeout_) std::exchange(cancelTimeout_, nullptr)();
    if (cancelSettle_) std::exchange(cancelSettle_, nullptr)();
    subscription_.reset();
    StepOutcome out;
    if (child_->exited() && !child_->signalCode()) out.exitCode = child_->exitCode();
    out.timedOut = timedOut_;
    out.aborted = aborted_;
    out.output = std::move(text_) + outDecoder_.finish() + errDecoder_.finish();
    // A process that kept the pipes may go on writing; nothing of it is wanted any more.
    boost::asio::post(io_, [child = child_] {
      child->onStdout({});
      child->onStderr({});
      child->onExit({});
      child->onClose({});
    });
    auto done = std::move(done_);
    done(std::move(out), {});
  }

  boost::asio::io_context& io_;
  std::shared_ptr<Scheduler> scheduler_;
  std::chrono::milliseconds drainAfterExit_;
  std::chrono::milliseconds drainAfterKill_;
  Done done_;
  std::shared_ptr<proc::Child> child_;
  Scheduler::Cancel cancelTimeout_;
  Scheduler::Cancel cancelSettle_;
  CancelSignal::Subscription subscription_;
  js::Utf8StreamDecoder outDecoder_;
  js::Utf8StreamDecoder errDecoder_;
  std::string text_;
  bool timedOut_ = false;
  bool aborted_ = false;
  bool killed_ = false;
  bool finished_ = false;
};

proc::Env stepEnv(const VerifyEngineOptions& options) {
  proc::Env env = options.env ? *options.env : proc::currentEnv();
  env["CI"] = "1";
  env["FORCE_COLOR"] = "0";
  // Some tools read any FORCE_COLOR as "force" (tsc 7 then prints its pretty, coloured form,
  // which no diagnostics parser reads); NO_COLOR is the other common way to say no colour.
  env["NO_COLOR"] = "1";
  // The desktop bridge lets its holder press keys and click: no recipe step gets it.
  env.erase("VELMORAN_DESKTOP_BRIDGE_URL");
  env.erase("VELMORAN_DESKTOP_BRIDGE_TOKEN");
  return env;
}

}  // namespace

void runStep(boost::asio::io_context& io, const std::string& command, const std::string& folder,
             int timeoutSec, const CancelSignal& cancel, const VerifyEngineOptions& options,
             std::function<void(std::optional<StepOutcome>, std::string failure)> done) {
  proc::SpawnOptions spawn;
  spawn.cwd = folder;
  spawn.env = stepEnv(options);
  // A pipe that is never written: a command that reads its input waits instead of seeing EOF.
  spawn.stdinMode = proc::StdinMode::pipe;
  auto it = spawn.env->find("SHELL");
  const std::string shell = it != spawn.env->end() && !it->second.empty() ? it->second : "/bin/sh";
  std::shared_ptr<proc::Child> child;
  try {
    child = proc::spawnCommand(io, shell, {"-c", command}, spawn);
  } catch (const std::exception& e) {
    return done(std::nullopt, std::string("komut başlatılamadı: ") + e.what());
  }
  auto scheduler = options.scheduler ? options.scheduler : makeAsioScheduler(io);
  auto step = std::make_shared<Step>(io, std::move(scheduler), options, std::move(done));
  step->start(std::move(child), timeoutSec, cancel);
}

}  // namespace vm::workspace
