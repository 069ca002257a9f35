#include "runner/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cmath>
#include <csignal>
#include <exception>
#include <memory>

#include "common/async/scheduler.h"
#include "common/async/worker_pool.h"
#include "common/sys/files.h"
#include "common/text/jstext.h"
#include "runner/api/api_turn.h"
#include "runner/base/log.h"
#include "runner/cli.h"
#include "runner/pairing.h"
#include "runner/status.h"
#include "runner/sweep/sweep.h"
#include "runner/version.h"
#include "runner/workspace/mirror_ops.h"

namespace vm::runner {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBridgeFileName = "extension-bridge.json";

bool isWholeNumber(double value) { return std::isfinite(value) && std::floor(value) == value; }

// The turn limit as a number before the range check: option text, else the file's value (a
// number as it stands, a text read as numeric text), else the default.
double turnLimitValue(const RunOptions& options, const NodeConfig& config) {
  if (options.maxTurns) return parseNumericText(*options.maxTurns);
  const Json stored = config.maxTurns();
  if (stored.is_null()) return 2;
  if (stored.is_number()) return stored.get<double>();
  if (stored.is_string()) return parseNumericText(stored.get<std::string>());
  return std::nan("");
}

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Copies of conversations and notes that writes cut short by a dead runner left behind; on the
// pool, since a vault may be large.
void sweepCutWrites(const std::string& workRoot, const std::string& home) {
  vm::defaultPool().post([workRoot, home] {
    api::removeCutSessionWrites(workRoot);
    workspace::removeCutMirrorWritesInVaults(vm::proc::currentEnv(), home);
  });
}

std::vector<std::string> cliLines(const std::vector<DetectedCli>& clis) {
  std::vector<std::string> lines;
  for (const auto& cli : clis) lines.push_back(agents::cliLine(cli));
  return lines;
}

}  // namespace

std::int64_t extensionBridgePort(const std::optional<std::string>& value) {
  if (!value) return kDefaultExtensionBridgePort;
  const double number = parseNumericText(*value);
  if (!isWholeNumber(number) || number < 0) return kDefaultExtensionBridgePort;
  // Beyond any port: listening fails and the bridge moves to a free port.
  if (number > 1e15) return 1'000'000'000'000'000;
  return static_cast<std::int64_t>(number);
}

std::string stateText(const LinkState& state) {
  switch (state.status) {
    case LinkState::Status::Online: {
      std::string text = "bağlı · " + levelLabel(state.level).value_or("Yalnız oku");
      if (!state.hardFloor) text += " · sert sınır kapalı";
      return text;
    }
    case LinkState::Status::Offline:
      return "offline";
    case LinkState::Status::Unauthorized:
      return "unauthorized";
    case LinkState::Status::Connecting:
      break;
  }
  return "connecting";
}

Runner::Runner(boost::asio::io_context& io, RunInputs inputs, RunSeams seams, std::ostream& err,
               std::function<void(int)> finish)
    : io_(io),
      inputs_(std::move(inputs)),
      seams_(std::move(seams)),
      err_(err),
      finish_(std::move(finish)),
      alive_(std::make_shared<bool>(true)) {
  if (!seams_.detectClis) seams_.detectClis = [] { return agents::detectClis(); };
  if (!seams_.chromiumFound) seams_.chromiumFound = [] { return findChromium().has_value(); };
  if (!seams_.scheduler) seams_.scheduler = makeAsioScheduler(io);
  if (!seams_.defaultSignal) {
    seams_.defaultSignal = [](int signal) {
      vm::log::flush();  // the default action ends the process without exit handlers
      std::signal(signal, SIG_DFL);
      std::raise(signal);
    };
  }
}

Runner::~Runner() {
  *alive_ = false;
  joinThreads();
}

// Every thread of the run's work heard the stop's cancel; one that still runs is stuck where no
// cancel reaches (a hung disk). It is said, and kept to end with the process, not waited for.
void Runner::joinThreads() {
  const std::size_t left = threads_->joinFor(kThreadJoinWait);
  if (left == 0) return;
  vm::log::line("kapanışta bitmeyen iş parçacığı bırakıldı", Json{{"threads", left}});
  static auto* const stuck = new std::vector<std::shared_ptr<OwnedThreads>>();
  stuck->push_back(std::move(threads_));
}

std::optional<int> Runner::start() {
  if (auto code = resolveSettings()) return code;
  if (auto code = claimRun()) return code;
  sweepLeftovers();
  if (auto code = startBridges()) return code;
  writeBridgeFile();
  try {
    link_ = seams_.makeLink(settings_, linkParts());
  } catch (const std::exception& e) {
    failAfterBridge(e.what());
    return std::nullopt;
  }
  vm::log::line("düğüm açılıyor", Json{{"panelUrl", settings_.config.panelUrl()},
                                       {"workRoot", settings_.workRoot},
                                       {"maxTurns", settings_.maxTurns},
                                       {"terminal", settings_.allowTerminal},
                                       {"version", kVersion}});
  try {
    link_->start();
  } catch (const std::exception& e) {
    failAfterBridge(e.what());
  }
  return std::nullopt;
}

LinkParts Runner::linkParts() {
  LinkParts parts;
  parts.desktop = desktop_;
  parts.bridge = bridge_;
  parts.onState = [this, alive = alive_](const LinkState& state) {
    if (*alive) onState(state);
  };
  parts.onActivity = [](const std::string& text) { vm::log::line(text); };
  parts.detectClis = [detect = seams_.detectClis] {
    auto clis = detect();
    vm::log::line("CLI tarandı", Json{{"clis", cliLines(clis)}});
    return clis;
  };
  parts.chromiumFound = seams_.chromiumFound;
  parts.threads = threads_;
  return parts;
}

// What a runner of this config that was killed left behind; one call for each kind of leftover.
void Runner::sweepLeftovers() {
  const auto swept = sweep::start(inputs_.configPath.parent_path() / "runners");
  if (swept.processes + swept.folders > 0) {
    vm::log::line("ölen düğümden kalanlar temizlendi",
                  Json{{"processes", swept.processes}, {"folders", swept.folders}});
  }
  sweepCutWrites(settings_.workRoot, inputs_.home);
}

// The bridge is already listening and its file written: both go before the run ends with 1.
void Runner::failAfterBridge(const std::string& message) {
  ending_ = true;
  err_ << message << "\n" << std::flush;
  removeBridgeFile();
  closeBridgeThenFinish(1);
}

std::optional<int> Runner::resolveSettings() {
  auto config = loadConfig(inputs_.configPath);
  if (!config) {
    err_ << "Eşli değil. Önce: velmoran-node pair --url <panel> --code <kod>\n("
         << inputs_.configPath.string() << ")\n"
         << std::flush;
    return 1;
  }
  const RunOptions& options = inputs_.options;
  settings_.configPath = inputs_.configPath;
  settings_.home = inputs_.home;
  // A pairing killed while it saved left a copy of the config, device token and all.
  vm::files::removeStaleTemporaries(inputs_.configPath, vm::files::TemporaryForms::WriterOrPidOnly);
  settings_.config = std::move(*config);

  const std::string workRoot = options.workRoot ? *options.workRoot
                               : settings_.config.workRoot()
                                   ? *settings_.config.workRoot()
                                   : defaultWorkRoot(inputs_.home).string();
  settings_.workRoot = resolveAgainstCwd(workRoot);

  const double turns = turnLimitValue(options, settings_.config);
  if (!isWholeNumber(turns) || turns < 1 || turns > 16) {
    err_ << "--max-turns 1..16 arasında bir tam sayı olmalı\n" << std::flush;
    return 2;
  }
  settings_.maxTurns = static_cast<int>(turns);
  settings_.cardsDir = options.cardsDir ? options.cardsDir : settings_.config.cardsDir();
  settings_.allowTerminal = options.allowTerminal || settings_.config.allowTerminal();
  return std::nullopt;
}

std::optional<int> Runner::claimRun() {
  if (!seams_.claimRun) return std::nullopt;
  try {
    claim_ = seams_.claimRun(settings_);
  } catch (const std::exception& e) {
    err_ << e.what() << "\n" << std::flush;
    return 1;
  }
  return std::nullopt;
}

std::optional<int> Runner::startBridges() {
  const std::string url = vm::js::trim(inputs_.desktopBridgeUrl.value_or(""));
  const std::string token = vm::js::trim(inputs_.desktopBridgeToken.value_or(""));
  if (!url.empty() && !token.empty()) {
    try {
      desktop_ = seams_.desktopBridge(DesktopBridgeConfig{url, token});
    } catch (const std::exception& e) {
      err_ << e.what() << "\n" << std::flush;
      return 1;
    }
  }
  try {
    bridge_ = seams_.startBridge(extensionBridgePort(inputs_.extensionBridgePort));
  } catch (const std::exception&) {
    try {
      bridge_ = seams_.startBridge(0);
    } catch (const std::exception& e) {
      err_ << e.what() << "\n" << std::flush;
      return 1;
    }
  }
  return std::nullopt;
}

// A failure here costs the browser extension its way in, not the node its work: ignored.
void Runner::writeBridgeFile() {
  try {
    const fs::path file = inputs_.configPath.parent_path() / kBridgeFileName;
    const Json doc{
        {"url", bridge_->url()}, {"wsUrl", bridge_->wsUrl()}, {"token", bridge_->token()}};
    // Through a temporary file: a node killed while it writes leaves the old file or the new
    // one, never an empty or cut one.
    vm::files::removeStaleTemporaries(file);
    vm::files::AtomicWriteOptions options;
    options.mode = 0600;
    options.folderMode = 0700;
    vm::files::atomicWriteFile(file, vm::json::dump(doc, 2) + "\n", options);
  } catch (...) {
  }
}

// Only our own: once this run is ending, the next node on this config may have written its file.
void Runner::removeBridgeFile() {
  const fs::path file = inputs_.configPath.parent_path() / kBridgeFileName;
  if (bridge_) {
    std::optional<Json> doc;
    try {
      doc = vm::json::parse(vm::files::readFile(file, 64 * 1024));
    } catch (const std::exception&) {
    }
    if (doc && doc->is_object() && vm::json::getString(*doc, "token") != bridge_->token()) return;
  }
  std::error_code ec;
  fs::remove(file, ec);
}

void Runner::onState(const LinkState& state) {
  const std::string text = stateText(state);
  if (text != lastStateText_) {
    lastStateText_ = text;
    if (state.status == LinkState::Status::Offline)
      vm::log::line(text, Json{{"retryInMs", state.retryInMs}, {"cause", state.cause}});
    else
      vm::log::line(text);
  }
  if (state.status == LinkState::Status::Unauthorized) revoke();
}

void Runner::revoke() {
  if (ending_) return;
  ending_ = true;
  err_ << "Eşleşme iptal edilmiş ya da anahtar geçersiz; yeniden eşle: velmoran-node pair --url "
          "… --code …\n"
       << std::flush;
  // The bridge file goes at once: from here on nothing may find a way in through it.
  removeBridgeFile();
  claim_.reset();
  // The link reported this from inside its own handler; stop it from a fresh turn of the loop.
  boost::asio::post(io_, [this, alive = alive_] {
    if (!*alive) return;
    link_->stop();
    closeBridgeThenFinish(3);
  });
}

void Runner::onSignal(int signal) {
  if (signal != SIGINT && signal != SIGTERM) return;
  if (endingSignal_ == 0) {
    endingSignal_ = signal;
    if (!ending_) shutdown(signal);
    return;
  }
  // A second signal of the same kind means "now"; one of the other kind is ignored.
  if (signal == endingSignal_) seams_.defaultSignal(signal);
}

void Runner::shutdown(int signal) {
  ending_ = true;
  claim_.reset();
  vm::log::line("kapanıyor", Json{{"signal", signalName(signal)},
                                  {"runningTurns", link_ ? link_->runningTurns() : 0}});
  auto proceeded = std::make_shared<bool>(false);
  auto proceed = [this, alive = alive_, proceeded] {
    if (!*alive || *proceeded) return;
    *proceeded = true;
    removeBridgeFile();
    closeBridgeThenFinish(0);
  };
  seams_.scheduler->after(inputs_.shutdownWait, proceed);
  if (link_) link_->shutdown(proceed);
}

void Runner::closeBridgeThenFinish(int code) {
  if (!bridge_) return end(code);
  auto done = [this, alive = alive_, code] {
    if (*alive) end(code);
  };
  // The bridge's close never fails, but a peer that never finishes its close handshake must not
  // keep the node from exiting.
  seams_.scheduler->after(inputs_.shutdownWait, done);
  bridge_->close(done);
}

void Runner::end(int code) {
  if (finished_) return;
  finished_ = true;
  // A revoked node leaves no bot's files behind: nothing of it is to run again.
  if (code == 3) sweep::removeBotRunFolders();
  finish_(code);
}

namespace {

void watchSignals(boost::asio::signal_set& signals, Runner& runner) {
  signals.async_wait([&signals, &runner](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    runner.onSignal(signal);
    watchSignals(signals, runner);
  });
}

}  // namespace

int runNode(boost::asio::io_context& io, RunInputs inputs, RunSeams seams, std::ostream& err) {
  std::optional<int> exitCode;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  Runner runner(io, std::move(inputs), std::move(seams), err, [&](int code) {
    exitCode = code;
    io.stop();
  });
  watchSignals(signals, runner);
  // A line per device call: gathered into one write per few milliseconds on the loop.
  vm::log::startBatching(vm::makeAsioScheduler(io));
  struct StopBatching {
    ~StopBatching() { vm::log::stopBatching(); }
  } stopBatching;
  struct FinishSweep {
    ~FinishSweep() { sweep::finish(); }
  } finishSweep;
  if (auto code = runner.start()) return *code;
  if (!exitCode) io.run();
  return exitCode.value_or(1);
}

}  // namespace vm::runner
