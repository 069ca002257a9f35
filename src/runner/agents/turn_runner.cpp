#include "runner/agents/turn_runner.h"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <map>

#include "common/async/scheduler.h"
#include "common/async/worker_pool.h"
#include "common/sys/files.h"
#include "common/text/jstext.h"
#include "runner/agents/cli_args.h"
#include "runner/agents/cli_detect.h"
#include "runner/agents/hook_files.h"
#include "runner/agents/pi_bridge.h"
#include "runner/agents/specialists.h"
#include "runner/agents/turn_prepare.h"
#include "runner/office/output_throttle.h"
#include "runner/office/wire.h"
#include "runner/rules/rules.h"

namespace vm::agents {

namespace fs = std::filesystem;
namespace event = vm::office::wire::event;

namespace {

constexpr const char* kCancelled = "tur iptal edildi";
constexpr const char* kStartFailed = "düğüm turu başlatamadı: ";
// After the drain, how long a killed CLI that has still not been reaped may hold the turn.
constexpr std::chrono::milliseconds kLastWait{1000};
constexpr std::chrono::milliseconds kPiVersionTimeout{10000};

// What finished turns left for later: files a CLI may still use after its exit (codex's notify
// configuration) and the process group of the programs it started on its way out. Each goes
// after its grace period, or all at once when the engine stops, so none outlives the runner.
class LateCleanups {
 public:
  std::uint64_t add(std::shared_ptr<vm::proc::Child> child, std::vector<std::string> paths) {
    pending_.emplace(++last_, Entry{std::move(child), std::move(paths)});
    return last_;
  }

  // The grace period is over: the group goes the usual way (SIGTERM, SIGKILL after `grace`) and
  // the files are removed on the pool.
  void expire(std::uint64_t id, vm::proc::Platform platform, std::chrono::milliseconds grace) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Entry entry = std::move(it->second);
    pending_.erase(it);
    vm::proc::killTree(*entry.child, platform, grace);
    if (entry.paths.empty()) return;
    vm::defaultPool().post([paths = std::move(entry.paths)] { removeCleanupPaths(paths); });
  }

  // The runner stops: no loop is left to wait on a grace period, so each group gets SIGKILL now.
  void runAll(vm::proc::Platform platform) {
    for (auto& [id, entry] : std::exchange(pending_, {})) {
      killTreeNow(*entry.child, platform);
      removeCleanupPaths(entry.paths);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<vm::proc::Child> child;
    std::vector<std::string> paths;
  };

  static void killTreeNow(vm::proc::Child& child, vm::proc::Platform platform) {
    if (platform == vm::proc::Platform::win32) return vm::proc::killTree(child, platform);
    const int pid = child.pid();
    if (pid <= 1) return;
    // A reaped child's pid names its group only while a member lives; then nothing is reused.
    if (::kill(-pid, SIGKILL) != 0 && !child.exited()) ::kill(pid, SIGKILL);
  }

  std::map<std::uint64_t, Entry> pending_;
  std::uint64_t last_ = 0;
};

struct Shared {
  boost::asio::io_context& io;
  TurnRunnerSetup setup;
  vm::proc::Env searchEnv;
  vm::proc::Platform platform;
  std::string home;
  std::string execPath;
  // CLI turns per agent: an agy turn shares its overlay home and work folder with every other
  // turn of its agent, so it never runs beside one.
  struct AgentTurns {
    int all = 0;
    int agy = 0;
  };
  std::map<std::string, AgentTurns> agents;
  LateCleanups late;
};

// The agent's place among running turns, released with the turn.
class AgentSlot {
 public:
  AgentSlot() = default;
  AgentSlot(std::shared_ptr<Shared> shared, std::string agent, bool agy)
      : shared_(std::move(shared)), agent_(std::move(agent)), agy_(agy) {
    auto& turns = shared_->agents[agent_];
    ++turns.all;
    if (agy_) ++turns.agy;
  }
  AgentSlot(const AgentSlot&) = delete;
  AgentSlot& operator=(const AgentSlot&) = delete;
  AgentSlot& operator=(AgentSlot&& other) noexcept {
    release();
    shared_ = std::move(other.shared_);
    agent_ = std::move(other.agent_);
    agy_ = other.agy_;
    return *this;
  }
  ~AgentSlot() { release(); }
  void release() {
    if (!shared_) return;
    auto it = shared_->agents.find(agent_);
    if (it != shared_->agents.end()) {
      --it->second.all;
      if (agy_) --it->second.agy;
      if (it->second.all <= 0) shared_->agents.erase(it);
    }
    shared_.reset();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string agent_;
  bool agy_ = false;
};

class CliTurn : public std::enable_shared_from_this<CliTurn> {
 public:
  CliTurn(std::shared_ptr<Shared> shared, RunBody body, EmitFn emit, CancelSignal cancel,
          vm::office::TurnOptions options, std::function<void()> done)
      : shared_(std::move(shared)),
        body_(std::move(body)),
        emit_(std::move(emit)),
        cancel_(std::move(cancel)),
        options_(std::move(options)),
        done_(std::move(done)) {}

  void start() {
    self_ = shared_from_this();
    cli_ = body_.cliName();
    // Sub-agent files of this turn are those changed since shortly before it began.
    startedAt_ = std::chrono::system_clock::now() - std::chrono::seconds(2);
    std::weak_ptr<CliTurn> weak = weak_from_this();
    abort_ = cancel_.onCancel([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (self->child_) return self->killChild();
      // Before its CLI runs, nothing of the turn needs waiting for: a preparation still on its
      // way is let go, and what it makes is removed when it comes back. The end comes from a
      // fresh turn of the loop: whoever cancels may be walking its table of running turns.
      boost::asio::post(self->shared_->io, [weak] {
        if (auto turn = weak.lock()) turn->endCancelled();
      });
    });
    if (cancel_.cancelled()) {
      terminal(event::error(kCancelled));
      return cleanUp();
    }
    guarded([this] { setUp(); });
  }

 private:
  void setUp() {
    checkTurnLimits(body_);
    auto command = resolve();
    if (!command) {
      emit(event::stderrText("CLI kurulu değil: " + cli_ + " (bu düğümde PATH'te bulunamadı)"));
      terminal(event::exit(1));
      return cleanUp();
    }
    const bool agy = cli_ == "agy";
    if (auto it = shared_->agents.find(body_.agentId); it != shared_->agents.end()) {
      if (agy ? it->second.all > 0 : it->second.agy > 0) {
        throw TurnSetupError(
            "Bu ajanın başka bir turu sürüyor; agy turu aynı ajanın başka bir turuyla aynı anda "
            "çalışmaz (aynı çalışma klasörü ve ev). Tur reddedildi, sonra yeniden deneyin.");
      }
    }
    slot_ = AgentSlot(shared_, body_.agentId, agy);

    command_ = *command;
    workDir_ = (fs::path(options_.workRoot) / body_.agentId).string();
    // The work folder, like every file of the turn, is made on the pool.
    vm::runAsync(
        vm::defaultPool(), shared_->io, [workDir = workDir_] { fs::create_directories(workDir); },
        [weak = weak_from_this()](std::exception_ptr error) {
          auto self = weak.lock();
          if (!self || self->ended_) return;
          self->guarded([&] {
            if (error) std::rethrow_exception(error);
            self->probeThenLaunch();
          });
        });
  }

  void probeThenLaunch() {
    // pi limits its own tools at read and approve with an option older versions do not know:
    // such a pi would end the turn at once with an unknown option.
    if (cli_ == "pi" && !body_.decision() && options_.level != DeviceLevel::Auto) {
      std::weak_ptr<CliTurn> weak = weak_from_this();
      probeCliVersion(shared_->io, shared_->setup.scheduler, command_.command, command_.args,
                      shared_->searchEnv, kPiVersionTimeout, [weak](std::string version) {
                        auto self = weak.lock();
                        if (!self || self->ended_) return;
                        self->guarded([&] {
                          if (!piSupportsExcludeTools(version)) {
                            throw TurnSetupError(
                                "pi " + version +
                                " bu düzeyde tur çalıştıramaz: okuma ve onay düzeyinde araç "
                                "kısıtlaması (--exclude-tools) pi 0.77 veya üstünü gerektirir. "
                                "pi'yi güncelleyin.");
                          }
                          self->launch();
                        });
                      });
      return;
    }
    launch();
  }

  template <typename Fn>
  void guarded(Fn&& fn) {
    try {
      fn();
    } catch (const TurnSetupError& e) {
      fail(e.what());
    } catch (const std::exception& e) {
      fail(std::string(kStartFailed) + e.what());
    }
  }

  void endCancelled() {
    terminal(event::error(kCancelled));
    cleanUp();
  }

  // The turn's files are written on the pool: a slow disk must not hold the io thread.
  void launch() {
    if (cancel_.cancelled()) return endCancelled();
    PrepareOptions prepare;
    prepare.workRoot = options_.workRoot;
    prepare.level = options_.level;
    prepare.platform = shared_->platform;
    prepare.userHome = shared_->home;
    prepare.execPath = shared_->execPath;
    prepare.cardsDir = options_.cardsDir;
    prepare.env = shared_->searchEnv;
    prepare.tempRoot = shared_->setup.tempRoot;
    auto made = std::make_shared<std::vector<std::string>>();
    vm::runAsync<PreparedTurn>(
        vm::defaultPool(), shared_->io,
        [cli = cli_, body = body_, workDir = workDir_, prepare = std::move(prepare), made,
         gate = shared_->setup.prepareGate] {
          if (gate) gate();
          return prepareTurn(cli, body, workDir, prepare, *made);
        },
        [weak = weak_from_this(), made](PreparedTurn prepared, std::exception_ptr error) {
          auto self = weak.lock();
          if (self && !self->ended_) return self->prepared(std::move(prepared), error, *made);
          // The turn ended while its files were being written.
          std::vector<std::string> paths = std::move(*made);
          paths.insert(paths.end(), prepared.lateCleanup.begin(), prepared.lateCleanup.end());
          if (!paths.empty()) vm::defaultPool().post([paths] { removeCleanupPaths(paths); });
        });
  }

  void prepared(PreparedTurn prepared, std::exception_ptr error,
                const std::vector<std::string>& made) {
    cleanup_.insert(cleanup_.end(), made.begin(), made.end());
    if (cancel_.cancelled()) return endCancelled();
    guarded([&] {
      if (error) std::rethrow_exception(error);
      gemini_ = prepared.gemini;
      lateCleanup_ = prepared.lateCleanup;
      spawn(prepared);
    });
  }

  void spawn(const PreparedTurn& prepared) {
    const CliCommand& command = command_;
    const std::string& workDir = workDir_;
    std::vector<std::string> args = command.args;
    args.insert(args.end(), prepared.args.begin(), prepared.args.end());
    vm::proc::SpawnOptions spawn;
    spawn.cwd = workDir;
    spawn.env = prepared.env;
    spawn.stdinMode = vm::proc::StdinMode::pipe;
    spawn.platform = shared_->platform;
    try {
      child_ = vm::proc::spawnCommand(shared_->io, command.command, args, spawn);
    } catch (const vm::proc::LaunchError& e) {
      // Not the CLI that is missing, but the folder it was to run in.
      if (e.step() != vm::proc::LaunchError::Step::chdir) throw;
      throw std::runtime_error("ajanın çalışma klasörüne girilemedi: " + workDir + " (" + e.code() +
                               ")");
    }
    // A CLI can print far faster than a distant office reads.
    throttle_ = std::make_unique<vm::office::OutputThrottle>(
        options_.backlog, shared_->setup.scheduler,
        [child = std::weak_ptr<vm::proc::Child>(child_)](bool paused) {
          if (auto c = child.lock()) c->pauseOutput(paused);
        });
    watchChild();

    std::weak_ptr<CliTurn> weak = weak_from_this();
    timeLimit_ = scheduler().after(std::chrono::seconds(body_.timeoutSec), [weak] {
      if (auto self = weak.lock()) self->timeUp();
    });
    armHeartbeat();
    child_->writeStdin(prepared.stdinText.value_or(""));
    child_->closeStdin();
  }

  std::optional<CliCommand> resolve() {
    if (shared_->setup.resolve) return shared_->setup.resolve(cli_, shared_->searchEnv);
    auto path = vm::proc::findOnPath(cli_, shared_->searchEnv, shared_->platform);
    if (!path) return std::nullopt;
    return CliCommand{*path, {}};
  }

  void watchChild() {
    std::weak_ptr<CliTurn> weak = weak_from_this();
    child_->onStdout([weak](std::string_view bytes) {
      if (auto self = weak.lock()) self->output(false, bytes);
    });
    child_->onStderr([weak](std::string_view bytes) {
      if (auto self = weak.lock()) self->output(true, bytes);
    });
    child_->onClose([weak](std::optional<int> code, std::optional<int>) {
      if (auto self = weak.lock()) self->closed(code);
    });
  }

  void output(bool isErr, std::string_view bytes) {
    if (ended_) return;
    const std::string text = (isErr ? errText_ : outText_).decode(bytes);
    if (text.empty()) return;
    emit(isErr ? event::stderrText(text) : event::stdoutText(text));
    if (throttle_) throttle_->check();
  }

  void armHeartbeat() {
    std::weak_ptr<CliTurn> weak = weak_from_this();
    heartbeat_ = scheduler().after(shared_->setup.heartbeat, [weak] {
      auto self = weak.lock();
      if (!self || self->ended_ || self->processDone_) return;
      self->emit(event::heartbeat());
      self->armHeartbeat();
    });
  }

  void timeUp() {
    if (processDone_) return;
    timedOut_ = true;
    killChild();
  }

  // Ends the CLI's whole tree; a turn whose pipes stay open after that (a grandchild that left
  // the process group) still ends a bounded time later.
  void killChild() {
    if (!child_ || processDone_) return;
    vm::proc::killTree(*child_, shared_->platform, shared_->setup.killGrace);
    // A held-back CLI must reach the end of its pipes to end.
    if (throttle_) throttle_->release();
    if (drain_) return;
    std::weak_ptr<CliTurn> weak = weak_from_this();
    drain_ = scheduler().after(shared_->setup.killGrace + shared_->setup.drainAfterKill, [weak] {
      auto self = weak.lock();
      if (!self || self->processDone_) return;
      self->child_->abandonOutput();
      std::weak_ptr<CliTurn> again = self;
      self->lastWait_ = self->scheduler().after(kLastWait, [again] {
        auto turn = again.lock();
        if (turn && !turn->processDone_) turn->closed(turn->child_->exitCode());
      });
    });
  }

  void closed(std::optional<int> code) {
    if (processDone_) return;
    processDone_ = true;
    for (bool isErr : {false, true}) {
      const std::string rest = (isErr ? errText_ : outText_).finish();
      if (!rest.empty()) emit(isErr ? event::stderrText(rest) : event::stdoutText(rest));
    }
    if (cancel_.cancelled()) {
      terminal(event::error(kCancelled));
      return cleanUp();
    }
    if (timedOut_) {
      emit(event::stderrText("\n[düğüm] süre doldu (" + std::to_string(body_.timeoutSec) +
                             " sn); süreç ağacı öldürüldü\n"));
    }
    if (!gemini_) return exited(code);
    // The sub-agents' files are read on the pool; a failure counts as none.
    vm::runAsync<std::vector<Json>>(
        vm::defaultPool(), shared_->io,
        [gemini = *gemini_, since = startedAt_] { return collectSpecialists(gemini, since); },
        [self = shared_from_this(), code](std::vector<Json> traces, std::exception_ptr error) {
          if (!error && !traces.empty()) self->emit(event::specialists(Json(std::move(traces))));
          self->exited(code);
        });
  }

  void exited(std::optional<int> code) {
    terminal(event::exit(code.value_or(kKilledExitCode)));
    cleanUp();
  }

  void fail(const std::string& message) {
    terminal(event::error(message));
    cleanUp();
  }

  void emit(const Json& e) {
    if (!ended_) emit_(e);
  }

  // The first terminal event passes; later ones are dropped.
  void terminal(Json e) {
    if (ended_) return;
    ended_ = true;
    if (e["type"] == "error") {
      e["message"] = vm::js::cutUtf16(e["message"].get<std::string>(), kErrorMax);
    }
    emit_(e);
  }

  void cleanUp() {
    if (cleaned_) return;
    cleaned_ = true;
    auto keep = std::move(self_);  // the turn lives to the end of its clean-up
    abort_.reset();
    for (auto* cancel : {&timeLimit_, &heartbeat_, &drain_, &lastWait_}) {
      if (*cancel) std::exchange(*cancel, nullptr)();
    }
    if (throttle_) throttle_->release();
    // Whatever the CLI left running in its process group goes with the turn; a program it
    // started on its way out to use the late files (codex's notify) gets the grace period.
    const bool late = !lateCleanup_.empty() && child_ && processDone_ && !cancel_.cancelled();
    if (child_ && !late) vm::proc::killTree(*child_, shared_->platform, shared_->setup.killGrace);
    std::vector<std::string> paths = cleanup_;
    if (late) {
      const std::uint64_t id = shared_->late.add(child_, lateCleanup_);
      scheduler().after(shared_->setup.lateCleanupGrace,
                        [weak = std::weak_ptr<Shared>(shared_), id] {
                          if (auto shared = weak.lock())
                            shared->late.expire(id, shared->platform, shared->setup.killGrace);
                        });
    } else {
      paths.insert(paths.end(), lateCleanup_.begin(), lateCleanup_.end());
    }
    if (paths.empty()) return finish();
    // Removed on the pool, and the turn ends once they are gone: nothing of it outlives its end.
    vm::runAsync(
        vm::defaultPool(), shared_->io, [paths] { removeCleanupPaths(paths); },
        [self = shared_from_this()](std::exception_ptr) { self->finish(); });
  }

  void finish() {
    slot_.release();
    if (auto done = std::move(done_)) done();
  }

  Scheduler& scheduler() { return *shared_->setup.scheduler; }

  std::shared_ptr<Shared> shared_;
  RunBody body_;
  EmitFn emit_;
  CancelSignal cancel_;
  vm::office::TurnOptions options_;
  std::function<void()> done_;
  std::shared_ptr<CliTurn> self_;  // set from start() until clean-up

  std::string cli_;
  CancelSignal::Subscription abort_;
  AgentSlot slot_;
  std::vector<std::string> cleanup_;
  std::vector<std::string> lateCleanup_;
  CliCommand command_;
  std::string workDir_;
  std::optional<std::string> gemini_;
  std::chrono::system_clock::time_point startedAt_;
  std::shared_ptr<vm::proc::Child> child_;
  std::unique_ptr<vm::office::OutputThrottle> throttle_;
  vm::js::Utf8StreamDecoder outText_, errText_;
  Scheduler::Cancel timeLimit_, heartbeat_, drain_, lastWait_;
  bool timedOut_ = false;
  bool processDone_ = false;
  bool ended_ = false;
  bool cleaned_ = false;
};

class TurnEngineImpl : public vm::office::TurnEngine {
 public:
  explicit TurnEngineImpl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // The office link goes at the runner's orderly stop, after its turns have ended.
  ~TurnEngineImpl() override { shared_->late.runAll(shared_->platform); }

  schema::Schema hooksSchema() const override { return rules::nodeRunHooksSchema(); }

  void run(const RunBody& body, std::function<void(const Json& event)> sink, CancelSignal cancel,
           const vm::office::TurnOptions& options,
           std::function<void(std::optional<std::string> failure)> done) override {
    auto finished = [done = std::move(done)] { done(std::nullopt); };
    if (body.cli == "api") return runApi(body, sink, cancel, options, finished);
    auto turn = std::make_shared<CliTurn>(shared_, body, std::move(sink), std::move(cancel),
                                          options, std::move(finished));
    turn->start();
  }

 private:
  void runApi(const RunBody& body, EmitFn sink, CancelSignal cancel,
              const vm::office::TurnOptions& options, std::function<void()> done) {
    try {
      checkTurnLimits(body);
    } catch (const TurnSetupError& e) {
      sink(event::error(e.what()));
      return done();
    }
    if (shared_->setup.apiTurn) {
      return shared_->setup.apiTurn(body, std::move(sink), std::move(cancel), options,
                                    std::move(done));
    }
    sink(
        event::error("API turu bu düğüm sürümünde çalışmaz: düğümün kendi ajan döngüsü henüz yok"));
    done();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<vm::office::TurnEngine> makeTurnEngine(boost::asio::io_context& io,
                                                       TurnRunnerSetup setup) {
  if (!setup.scheduler) setup.scheduler = makeAsioScheduler(io);
  const vm::proc::Env env = setup.env ? *setup.env : vm::proc::currentEnv();
  const std::string home = setup.home ? *setup.home : vm::files::homeDir();
  const auto platform = setup.platform.value_or(vm::proc::currentPlatform());
  std::string execPath;
  try {
    execPath = setup.execPath ? *setup.execPath : runnerExecutablePath();
  } catch (...) {
    // Turns without rule hooks do not need it; a turn with hooks refuses to start without it.
  }
  auto shared = std::make_shared<Shared>(Shared{
      io, std::move(setup), cliSearchEnv(env, home, platform), platform, home, execPath, {}});
  return std::make_shared<TurnEngineImpl>(std::move(shared));
}

}  // namespace vm::agents
