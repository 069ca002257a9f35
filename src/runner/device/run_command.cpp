#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "common/async/scheduler.h"
#include "common/sys/process.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/device/actions_impl.h"
#include "runner/device/device_action.h"
#include "runner/safety/paths.h"

namespace vm::device::detail {
namespace {

// One running command: collects its output within the budget and answers exactly once.
class CommandRun : public std::enable_shared_from_this<CommandRun> {
 public:
  CommandRun(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
             std::chrono::milliseconds drainGrace, ResultCallback done)
      : io_(io),
        scheduler_(std::move(scheduler)),
        drainGrace_(drainGrace),
        done_(std::move(done)) {}

  void start(std::shared_ptr<proc::Child> child, std::chrono::seconds timeout,
             const CancelSignal& cancel) {
    child_ = std::move(child);
    // The child's callbacks hold the run weakly: the run holds the child, and a runner that
    // stops mid-command would leave the two holding each other. Until it answers, the run is
    // kept alive by its pending timer (the time-out, then the settle wait).
    auto weak = weak_from_this();
    child_->onStdout([weak](std::string_view bytes) {
      if (auto self = weak.lock()) self->append(self->stdout_, bytes);
    });
    child_->onStderr([weak](std::string_view bytes) {
      if (auto self = weak.lock()) self->append(self->stderr_, bytes);
    });
    child_->onExit([weak](std::optional<int> code, std::optional<int> signal) {
      if (auto self = weak.lock()) self->exited(code, signal);
    });
    child_->onClose([weak](std::optional<int>, std::optional<int>) {
      if (auto self = weak.lock()) self->finish();
    });
    auto self = shared_from_this();
    cancelTimeout_ = scheduler_->after(timeout, [self] {
      if (self->answered_ || self->exited_) return;
      self->timedOut_ = true;
      self->kill();
    });
    subscription_ = cancel.onCancel([weak = weak_from_this(), &io = io_] {
      boost::asio::post(io, [weak] {
        if (auto self = weak.lock(); self && !self->answered_ && !self->exited_) self->kill();
      });
    });
  }

 private:
  struct Stream {
    std::string text;
    js::Utf8StreamDecoder decoder;
  };

  // Pieces are kept whole while both streams together hold fewer bytes than the budget.
  void append(Stream& stream, std::string_view bytes) {
    if (answered_ || heldBytes_ >= DEVICE_OUTPUT_MAX_BYTES) return;
    heldBytes_ += bytes.size();
    stream.text += stream.decoder.decode(bytes);
  }

  void kill() {
    proc::killTree(*child_, std::nullopt, std::chrono::milliseconds(0));
    // A process that does not go away still gets an answer.
    armSettle(drainGrace_ + std::chrono::seconds(3));
  }

  void exited(std::optional<int> code, std::optional<int> signal) {
    exited_ = true;
    code_ = signal ? std::nullopt : code;
    cancelTimeout_();
    // A grandchild that left the group may keep our pipes open for ever.
    armSettle(drainGrace_);
  }

  void armSettle(std::chrono::milliseconds delay) {
    cancelSettle_();
    cancelSettle_ = scheduler_->after(delay, [self = shared_from_this()] { self->finish(); });
  }

  void finish() {
    if (answered_) return;
    answered_ = true;
    cancelTimeout_();
    cancelSettle_();
    subscription_.reset();
    if (!exited_ && child_->exited()) {
      code_ = child_->signalCode() ? std::nullopt : child_->exitCode();
    }
    Json out = Json::object();
    out["exitCode"] = code_ ? Json(*code_) : Json(nullptr);
    out["timedOut"] = timedOut_;
    out["stdout"] = proc::capText(stdout_.text + stdout_.decoder.finish(), DEVICE_OUTPUT_MAX_BYTES);
    out["stderr"] = proc::capText(stderr_.text + stderr_.decoder.finish(), DEVICE_OUTPUT_MAX_BYTES);
    // An escaped grandchild may hold the pipes for long: stop reading them and give their
    // descriptors back, and drop our callbacks from the child.
    boost::asio::post(io_, [child = child_] {
      child->onStdout({});
      child->onStderr({});
      child->onExit({});
      child->onClose({});
      child->closeOutput();
    });
    auto done = std::move(done_);
    done(std::move(out), nullptr);
  }

  boost::asio::io_context& io_;
  std::shared_ptr<Scheduler> scheduler_;
  Scheduler::Cancel cancelTimeout_ = [] {};
  Scheduler::Cancel cancelSettle_ = [] {};
  std::chrono::milliseconds drainGrace_;
  ResultCallback done_;
  std::shared_ptr<proc::Child> child_;
  CancelSignal::Subscription subscription_;
  Stream stdout_;
  Stream stderr_;
  std::size_t heldBytes_ = 0;
  std::optional<int> code_;
  bool exited_ = false;
  bool timedOut_ = false;
  bool answered_ = false;
};

std::string shellOf(const proc::Env& env) {
  auto it = env.find("SHELL");
  if (it != env.end() && !it->second.empty()) return it->second;
  return "/bin/sh";
}

}  // namespace

void runCommandAction(boost::asio::io_context& io, const Json& params, const ExecContext& context,
                      ResultCallback done) {
  const std::string command = params.value("command", std::string());
  const std::string cwd = safety::resolvePath(params.value("cwd", std::string("~")), context.home);
  int seconds = DEVICE_COMMAND_DEFAULT_SEC;
  if (auto given = json::asSafeInteger(params.value("timeoutSec", Json()))) {
    seconds = static_cast<int>(std::clamp<std::int64_t>(*given, 1, DEVICE_COMMAND_MAX_SEC));
  }
  proc::Env env =
      proc::scrubChildEnv(context.environment ? *context.environment : proc::currentEnv());
  // The desktop bridge's token would let a command press keys past the gate's shortcut floor.
  env.erase("VELMORAN_DESKTOP_BRIDGE_TOKEN");
  proc::SpawnOptions options;
  options.cwd = cwd;
  options.stdinMode = proc::StdinMode::null;  // nothing to read: a command never waits on us
  const std::string shell = shellOf(env);
  options.env = std::move(env);

  std::shared_ptr<proc::Child> child;
  try {
    child = proc::spawnCommand(io, shell, {"-c", command}, options);
  } catch (const std::exception& e) {
    done(Json(),
         std::make_exception_ptr(ExecError(std::string("komut başlatılamadı: ") + e.what())));
    return;
  }
  auto run = std::make_shared<CommandRun>(
      io, context.scheduler ? context.scheduler : makeAsioScheduler(io), context.pipeDrainGrace,
      std::move(done));
  run->start(std::move(child), std::chrono::seconds(seconds), context.cancel);
}

}  // namespace vm::device::detail
