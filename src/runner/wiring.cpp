// Adapters from run's small interfaces to the engines of the office link, the extension bridge
// and the desktop-bridge client.
#include "runner/wiring.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "common/sys/files.h"
#include "common/text/json.h"
#include "runner/agents/quota.h"
#include "runner/agents/turn_runner.h"
#include "runner/api/api_turn.h"
#include "runner/api/key_store.h"
#include "runner/base/exec_error.h"
#include "runner/base/log.h"
#include "runner/bots/bot_engine.h"
#include "runner/bots/sandbox.h"
#include "runner/device/desktop_bridge.h"
#include "runner/extension/extension_bridge.h"
#include "runner/device/call_engine.h"
#include "runner/office/device_client.h"
#include "runner/run_claim.h"
#include "runner/version.h"
#include "runner/workspace/mirror_engine.h"
#include "runner/workspace/terminal_host.h"
#include "runner/workspace/verify_engine.h"

namespace vm::runner {
namespace {

// The extension bridge as run and the link see it.
class BridgeHandle : public ExtensionBridgeHandle {
 public:
  explicit BridgeHandle(std::shared_ptr<extension::ExtensionBridge> bridge)
      : bridge_(std::move(bridge)) {}
  std::string url() const override { return bridge_->url(); }
  std::string wsUrl() const override { return bridge_->wsUrl(); }
  std::string token() const override { return bridge_->token(); }
  void close(std::function<void()> done) override { bridge_->close(std::move(done)); }
  void browserRead(device::ResultCallback done) override { bridge_->browserRead(std::move(done)); }
  void browserAct(const Json& params, device::ResultCallback done) override {
    bridge_->browserAct(params, std::move(done));
  }

 private:
  std::shared_ptr<extension::ExtensionBridge> bridge_;
};

// The desktop shell's executors with the extension bridge's browser calls beside them. The link
// does not keep the bridge alive: a call after run let it go fails as on a closed bridge.
device::NativeExecutors nativeExecutors(const LinkParts& parts) {
  device::NativeExecutors native = parts.desktop.value_or(device::NativeExecutors{});
  if (!parts.bridge) return native;
  std::weak_ptr<ExtensionBridgeHandle> weak = parts.bridge;
  const auto closed = [] { return std::make_exception_ptr(ExecError("eklenti köprüsü kapandı")); };
  native.browserRead = [weak, closed](device::ResultCallback done) {
    if (auto bridge = weak.lock()) return bridge->browserRead(std::move(done));
    done(Json(), closed());
  };
  native.browserAct = [weak, closed](const Json& params, device::ResultCallback done) {
    if (auto bridge = weak.lock()) return bridge->browserAct(params, std::move(done));
    done(Json(), closed());
  };
  return native;
}

// The node's own secret files: never read out, never mirrored.
std::vector<std::string> secretFiles(const RunSettings& settings) {
  const auto configDir = settings.configPath.parent_path();
  return {settings.configPath.string(), (configDir / "api-keys.json").string(),
          (configDir / "extension-bridge.json").string()};
}

LinkState toLinkState(const office::ClientState& state) {
  LinkState out;
  switch (state.status) {
    case office::ClientState::Status::Connecting:
      out.status = LinkState::Status::Connecting;
      break;
    case office::ClientState::Status::Online:
      out.status = LinkState::Status::Online;
      break;
    case office::ClientState::Status::Offline:
      out.status = LinkState::Status::Offline;
      break;
    case office::ClientState::Status::Unauthorized:
      out.status = LinkState::Status::Unauthorized;
      break;
  }
  out.level = std::string(office::levelName(state.level));
  out.hardFloor = state.hardFloor;
  out.retryInMs = state.retryInMs;
  out.cause = state.cause;
  return out;
}

class DeviceClientLink : public OfficeLink {
 public:
  DeviceClientLink(boost::asio::io_context& io, office::DeviceClientOptions options)
      : client_(io, std::move(options)) {}
  void start() override { client_.start(); }
  void stop() override { client_.stop(); }
  void shutdown(std::function<void()> done) override { client_.shutdown(std::move(done)); }
  std::size_t runningTurns() const override { return client_.runningTurns(); }

 private:
  office::DeviceClient client_;
};

// The test-only shortening of the office link's ping deadline: VELMORAN_TEST_LINK_IDLE_MS, taken
// only between 1 s and the default (it can make the runner give up sooner, never later).
std::optional<std::chrono::milliseconds> testLinkIdleTimeout() {
  const char* text = std::getenv("VELMORAN_TEST_LINK_IDLE_MS");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  const office::DeviceClientOptions defaults;
  if (*end != '\0' || ms < 1000 || ms > defaults.linkIdleTimeout.count()) {
    vm::log::line("VELMORAN_TEST_LINK_IDLE_MS yok sayıldı", Json{{"value", text}});
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

// The test-only stand-in for a slow disk under turn preparation: VELMORAN_TEST_PREPARE_GATE names
// a file (a FIFO) that every preparation reads to its end before it writes anything.
std::function<void()> testPrepareGate() {
  const char* path = std::getenv("VELMORAN_TEST_PREPARE_GATE");
  if (!path || !*path) return {};
  return [file = std::string(path)] {
    try {
      (void)vm::files::readFile(file, 1u << 20);
    } catch (const std::exception&) {
      // A gate that cannot be read holds nothing.
    }
  };
}

std::unique_ptr<OfficeLink> makeDeviceClient(boost::asio::io_context& io,
                                             const RunSettings& settings, LinkParts parts) {
  const auto keysFile = settings.configPath.parent_path() / "api-keys.json";
  office::DeviceClientOptions options;
  options.panelUrl = settings.config.panelUrl();
  options.token = settings.config.token();
  options.hello = office::HelloIdentity{hostName(), platformName(), archName(), kVersion};
  options.home = settings.home;
  if (auto idle = testLinkIdleTimeout()) options.linkIdleTimeout = *idle;
  options.mirror = workspace::makeMirrorEngine(io, {.secretFiles = secretFiles(settings)});
  options.verify = workspace::makeVerifyEngine(io);
  options.calls = device::makeDeviceCallEngine(io, {.home = settings.home,
                                                    .native = nativeExecutors(parts),
                                                    .secretFiles = secretFiles(settings)});
  options.runner.workRoot = settings.workRoot;
  options.runner.maxTurns = settings.maxTurns;
  options.runner.cardsDir = settings.cardsDir;
  options.turns =
      agents::makeTurnEngine(io, {.home = settings.home,
                                  .apiTurn = api::makeApiTurnHandler(io, parts.threads, keysFile),
                                  .prepareGate = testPrepareGate()});
  auto detect = parts.detectClis;
  options.runner.detect = [detect] {
    return detect ? detect() : std::vector<office::DetectedCli>{};
  };
  options.botEngine =
      bots::makeBotEngine(io, bots::defaultBotPaths(vm::proc::currentEnv(), settings.home));
  options.bots.workRoot = settings.workRoot;
  options.bots.chromium = parts.chromiumFound;
  options.bots.unavailable = [] { return bots::sandboxProblem(); };
  const bool allowTerminal = settings.allowTerminal;
  options.terminal.allowed = [allowTerminal] { return allowTerminal; };
  options.terminal.workRoot = settings.workRoot;
  options.keys = api::makeKeyEngine(keysFile);
  options.quota = agents::makeQuotaEngine();
  options.terminalEngine = workspace::makeTerminalEngine(io);
  auto onState = parts.onState;
  options.onState = [onState](const office::ClientState& state) {
    if (onState) onState(toLinkState(state));
  };
  options.onActivity = parts.onActivity;
  return std::make_unique<DeviceClientLink>(io, std::move(options));
}

}  // namespace

RunSeams productionSeams(boost::asio::io_context& io) {
  RunSeams seams;
  seams.desktopBridge = [&io](const DesktopBridgeConfig& config) {
    return device::desktopBridgeFromEnv(io, config.url, config.token);
  };
  seams.startBridge = [&io](std::int64_t port) -> std::shared_ptr<ExtensionBridgeHandle> {
    extension::ExtensionBridgeOptions options;
    options.port = port;
    return std::make_shared<BridgeHandle>(extension::ExtensionBridge::start(io, options));
  };
  seams.makeLink = [&io](const RunSettings& settings, LinkParts parts) {
    return makeDeviceClient(io, settings, std::move(parts));
  };
  seams.claimRun = [](const RunSettings& settings) -> std::shared_ptr<void> {
    std::shared_ptr<RunLock> lock = RunLock::acquire(settings.configPath, kRunLockWait);
    const bool isDefault =
        settings.workRoot == resolveAgainstCwd(defaultWorkRoot(settings.home).string());
    prepareWorkRoot(settings.workRoot, isDefault);
    return lock;
  };
  return seams;
}

}  // namespace vm::runner
