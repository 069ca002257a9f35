#include "shell/app/supervision.h"

#include <algorithm>
#include <system_error>

#include "shell/app/group_end.h"

namespace vm::shell {
namespace {

int exitCodeOf(const ExitStatus& status) {
  // A runner ended by a signal reports as a shell would: 128 + the signal.
  return status.kind == ExitKind::Code ? status.value : 128 + status.value;
}

// Empties a log that has grown past the limit; the child then appends to it.
void trimLog(const std::filesystem::path& log) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  if (!ec && size > kLogLimit) std::filesystem::resize_file(log, 0, ec);
}

SpawnOptions runnerSpawn(const AppState& state) {
  SpawnOptions spawn;
  spawn.program = *state.runnerProgram;
  spawn.args = {"run"};
  spawn.extraEnv["VELMORAN_NODE_CONFIG"] = state.nodeConfigPath.string();
  if (state.bridgeUrl) spawn.extraEnv["VELMORAN_DESKTOP_BRIDGE_URL"] = *state.bridgeUrl;
  if (state.bridgeToken) spawn.extraEnv["VELMORAN_DESKTOP_BRIDGE_TOKEN"] = *state.bridgeToken;
  spawn.outputFile = state.nodeConfigPath.parent_path() / "dugum.log";
  spawn.newProcessGroup = true;
  // A shell that dies without its quit path (SIGKILL, a crash) must not leave a second runner
  // for the same device behind.
  spawn.endWithParent = true;
  return spawn;
}

bool runnerFileReadable(const std::optional<std::filesystem::path>& program) {
  if (!program) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(*program, ec);
  return !ec && std::filesystem::exists(status);
}

void watchRunner(const Runtime& rt, std::uint64_t generation, int healthyPolls = 0);

// Starts with both runnerChild and settings held by the caller.
void startLocked(const Runtime& rt, AppState& s) {
  if (!runnerFileReadable(s.runnerProgram)) {
    s.setStatus(std::string(kRunnerMissingText));
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(s.nodeConfigPath.parent_path(), ec);
  if (!rt.platform->writeFileOwnerOnly(s.nodeConfigPath, nodeConfigJson(s.settings))) {
    s.setStatus(std::string(kConfigNotWrittenText));
    return;
  }
  const SpawnOptions spawn = runnerSpawn(s);
  trimLog(spawn.outputFile);
  auto child = rt.platform->spawn(spawn);
  if (!child) {
    s.setStatus(std::string(kRunnerMissingText));
    return;
  }
  s.runnerChild = std::move(*child.value);
  s.setStatus("online");
  watchRunner(rt, ++s.generation);
}

// One step of the monitor's poll: nullopt while the runner runs (or cannot be asked).
std::optional<ExitStatus> pollChild(const Runtime& rt, bool& gone) {
  AppState& s = *rt.state;
  std::unique_ptr<ChildProcess> exited;
  std::optional<ExitStatus> status;
  {
    std::lock_guard lock(s.childMutex);
    if (!s.runnerChild) {
      gone = true;
      return std::nullopt;
    }
    status = s.runnerChild->tryWait();
    if (status) exited = std::move(s.runnerChild);
  }
  // Agent CLIs and browsers started by a crashed runner must not live on beside its successor.
  if (exited) exited->killGroup();
  return status;
}

bool isPaused(AppState& s) {
  std::lock_guard lock(s.pausedMutex);
  return s.paused;
}

// The restart at the end of the back-off, unless a start, stop or pause came meanwhile.
void restartAfterDelay(const Runtime& rt, std::uint64_t generation) {
  AppState& s = *rt.state;
  if (s.generation.load() != generation) return;
  // Held across the start so a pause cannot slip in between the check and the new runner.
  std::lock_guard paused(s.pausedMutex);
  if (s.paused) return;
  startRunner(rt);
}

void pollRunner(const Runtime& rt, std::uint64_t generation, int healthyPolls) {
  AppState& s = *rt.state;
  if (s.generation.load() != generation) return;
  bool gone = false;
  const auto status = pollChild(rt, gone);
  if (gone) return;
  if (!status) {
    if (++healthyPolls == kHealthyPolls) s.restarts.store(0);
    watchRunner(rt, generation, healthyPolls);
    return;
  }
  if (isPaused(s)) return;
  const std::uint64_t n = s.restarts.fetch_add(1);
  const int code = exitCodeOf(*status);
  s.setStatus(code == 3 ? std::string(kPairingRefusedText) : runnerExitedText(code));
  rt.scheduler->after(restartDelay(n), [weak = WeakRuntime(rt), generation] {
    if (auto rt = weak.lock()) restartAfterDelay(*rt, generation);
  });
}

void watchRunner(const Runtime& rt, std::uint64_t generation, int healthyPolls) {
  rt.scheduler->after(kPollInterval, [weak = WeakRuntime(rt), generation, healthyPolls] {
    if (auto rt = weak.lock()) pollRunner(*rt, generation, healthyPolls);
  });
}

// Moves the runner out of the state, so no poll sees it again; null when none is held.
std::shared_ptr<ChildProcess> takeRunner(const Runtime& rt) {
  AppState& s = *rt.state;
  ++s.generation;
  std::lock_guard lock(s.childMutex);
  return std::move(s.runnerChild);
}

}  // namespace

std::string runnerExitedText(int code) {
  return "Düğüm kapandı (çıkış " + std::to_string(code) + "); yeniden başlatılıyor.";
}

std::chrono::seconds restartDelay(std::uint64_t n) {
  const std::uint64_t exponent = std::min<std::uint64_t>(n, 4);
  return std::chrono::seconds(std::min<std::uint64_t>(5u << exponent, 60));
}

std::string nodeConfigJson(const AppConfig& s) {
  nlohmann::json doc = nlohmann::json::object();  // sorted keys
  doc["allowTerminal"] = s.allow_terminal.value_or(false);
  doc["deviceId"] = s.device_id.value_or("");
  doc["maxTurns"] = s.max_turns ? nlohmann::json(*s.max_turns) : nlohmann::json(nullptr);
  doc["panelUrl"] = s.panel_url.value_or("");
  doc["token"] = s.token.value_or("");
  doc["workRoot"] = s.work_root ? nlohmann::json(*s.work_root) : nlohmann::json(nullptr);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void startRunner(const Runtime& rt) {
  AppState& s = *rt.state;
  std::lock_guard child(s.childMutex);
  if (s.runnerChild || s.quitting.load()) return;
  std::lock_guard settings(s.settingsMutex);
  if (!s.settings.panel_url || !s.settings.token || !s.settings.device_id) return;
  startLocked(rt, s);
}

void stopRunner(const Runtime& rt) {
  if (auto child = takeRunner(rt)) endGroup(rt.scheduler, std::move(child), kShutdownGrace, {});
}

void stopRunnerForQuit(const Runtime& rt, std::function<void()> ended) {
  rt.state->quitting.store(true);
  auto child = takeRunner(rt);
  if (!child) return ended();
  endGroup(rt.scheduler, std::move(child), kShutdownGrace, kQuitReapLimit, std::move(ended));
}

bool togglePause(const Runtime& rt) {
  AppState& s = *rt.state;
  std::lock_guard lock(s.pausedMutex);
  const bool wasPaused = s.paused;
  s.paused = !wasPaused;
  if (wasPaused) {
    startRunner(rt);
  } else {
    stopRunner(rt);
    if (rt.hideCursorOverlay) rt.hideCursorOverlay();
  }
  return s.paused;
}

void toggleTerminal(const Runtime& rt, bool allowed) {
  AppState& s = *rt.state;
  bool paired = false;
  {
    std::lock_guard lock(s.settingsMutex);
    s.settings.allow_terminal = allowed;
    (void)saveConfig(*rt.platform, s.settingsPath, s.settings);
  }
  {
    std::lock_guard lock(s.settingsMutex);
    paired = s.settings.token.has_value() && s.settings.panel_url.has_value();
  }
  if (!paired || isPaused(s)) return;
  stopRunner(rt);
  startRunner(rt);
}

Json sidecarStatus(const Runtime& rt) {
  AppState& s = *rt.state;
  bool running = false;
  std::optional<std::int64_t> pid;
  {
    // Only asks; the exited child stays for the monitor, which alone restarts it.
    std::lock_guard lock(s.childMutex);
    if (s.runnerChild && !s.runnerChild->tryWait()) {
      running = true;
      pid = s.runnerChild->pid();
    }
  }
  // Read on its own: the monitor holds `paused` while it restarts the runner (and so takes
  // `settings` inside it), so nesting it under `settings` here could deadlock.
  const bool paused = isPaused(s);
  Json out = Json::object();
  std::lock_guard settings(s.settingsMutex);
  const std::uint64_t restarts = s.restarts.load();
  std::lock_guard status(s.statusMutex);
  out["running"] = running;
  out["pid"] = pid ? Json(static_cast<std::uint32_t>(*pid)) : Json(nullptr);
  out["restarts"] = restarts;
  out["paused"] = paused;
  out["allowTerminal"] = s.settings.allow_terminal.value_or(false);
  out["tokenSecured"] = s.settings.token_in_keyring == true || s.settings.token.has_value();
  out["status"] = s.statusText;
  return out;
}

}  // namespace vm::shell
