#pragma once
// `velmoran-node run`: reads the config, starts the browser-extension bridge, builds the office
// link and keeps it running until a signal (exit 0) or revocation (exit 3).
//
// The office link and the extension bridge are reached through the small interfaces below, the
// desktop-bridge client as the device executors it yields; main.cpp supplies the factories
// (wiring.h), tests supply fakes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/async/owned_threads.h"
#include "common/async/scheduler.h"
#include "common/text/json.h"
#include "runner/agents/cli_detect.h"
#include "runner/config.h"
#include "runner/device/executors.h"

namespace boost::asio {
class io_context;
}

namespace vm::runner {

using agents::DetectedCli;

inline constexpr std::int64_t kDefaultExtensionBridgePort = 18792;
inline constexpr std::chrono::milliseconds kShutdownWait{10000};
// How long the end of a run waits for the threads of its work, which have all been cancelled by
// then.
inline constexpr std::chrono::milliseconds kThreadJoinWait{2000};

// The options of `run` as given on the command line.
struct RunOptions {
  std::optional<std::string> workRoot;
  std::optional<std::string> maxTurns;
  std::optional<std::string> cardsDir;
  bool allowTerminal = false;
};

// What run settled on before connecting.
struct RunSettings {
  std::filesystem::path configPath;
  NodeConfig config;
  std::string workRoot;  // absolute
  int maxTurns = 2;
  std::optional<std::string> cardsDir;
  bool allowTerminal = false;
  std::string home;
};

// The desktop shell's bridge as the environment named it (both trimmed and non-blank).
struct DesktopBridgeConfig {
  std::string url;
  std::string token;
};

// The running browser-extension bridge.
class ExtensionBridgeHandle {
 public:
  virtual ~ExtensionBridgeHandle() = default;
  virtual std::string url() const = 0;
  virtual std::string wsUrl() const = 0;
  virtual std::string token() const = 0;
  // Never fails; `done` runs on the loop thread once everything is closed.
  virtual void close(std::function<void()> done) = 0;
  // One browser read or action through the connected extension: the browser half of the
  // device executors. `done` runs once, on the loop thread.
  virtual void browserRead(device::ResultCallback done) = 0;
  virtual void browserAct(const Json& params, device::ResultCallback done) = 0;
};

// What the office link reports, in run's terms.
struct LinkState {
  enum class Status { Connecting, Online, Offline, Unauthorized };
  Status status = Status::Connecting;
  std::string level = "read";  // Online: "read", "approve" or "auto"
  bool hardFloor = true;       // Online
  std::int64_t retryInMs = 0;  // Offline
  std::string cause;           // Offline: "refused", "unresolved", "tls", "timeout", ...
};

// The office link (DeviceClient) as run drives it.
class OfficeLink {
 public:
  virtual ~OfficeLink() = default;
  // Throws when the panel address or the token cannot be used for a connection.
  virtual void start() = 0;
  virtual void stop() = 0;
  // stop(), then `done` once the running turns and bot runs have ended.
  virtual void shutdown(std::function<void()> done) = 0;
  virtual std::size_t runningTurns() const = 0;
};

// Everything run hands the link factory besides the settings.
struct LinkParts {
  // The desktop shell's executors (openUrl, screenshot, desktopAct); nullopt: no desktop bridge
  // on this node.
  std::optional<device::NativeExecutors> desktop;
  std::shared_ptr<ExtensionBridgeHandle> bridge;
  std::function<void(const LinkState&)> onState;
  std::function<void(const std::string&)> onActivity;
  // CLI detection for every `hello`; blocking, logs "CLI tarandı" with the lines it found.
  std::function<std::vector<DetectedCli>()> detectClis;
  // Whether a Chromium build is found; blocking.
  std::function<bool()> chromiumFound;
  // Where the link's engines start threads of their own (API turns); joined as the run ends.
  std::shared_ptr<OwnedThreads> threads;
};

struct RunSeams {
  // The desktop executors over the shell's bridge; throws with the message to show when the
  // address is unusable.
  std::function<std::optional<device::NativeExecutors>(const DesktopBridgeConfig&)> desktopBridge;
  // Starts the extension bridge on `port` (0: any free port); throws when listening fails.
  std::function<std::shared_ptr<ExtensionBridgeHandle>(std::int64_t port)> startBridge;
  std::function<std::unique_ptr<OfficeLink>(const RunSettings&, LinkParts)> makeLink;

  // Blocking CLI detection and Chromium search (defaults: detectClis, findChromium).
  std::function<std::vector<DetectedCli>()> detectClis;
  std::function<bool()> chromiumFound;
  // The shutdown caps' timers (default: the loop's steady timers).
  std::shared_ptr<Scheduler> scheduler;
  // Before anything opens: checks (or makes) the work root and takes the config's run lock,
  // held by the returned object; throws ClaimError (run_claim.h) with the text to show. None by
  // default.
  std::function<std::shared_ptr<void>(const RunSettings&)> claimRun;
  // The system's default action for a repeated signal (default: SIG_DFL, then raise).
  std::function<void(int signal)> defaultSignal;
};

// The environment and surroundings of one run.
struct RunInputs {
  RunOptions options;
  std::filesystem::path configPath;
  std::string home;
  std::optional<std::string> desktopBridgeUrl;     // VELMORAN_DESKTOP_BRIDGE_URL as taken
  std::optional<std::string> desktopBridgeToken;   // VELMORAN_DESKTOP_BRIDGE_TOKEN as taken
  std::optional<std::string> extensionBridgePort;  // VELMORAN_EXTENSION_BRIDGE_PORT
  std::chrono::milliseconds shutdownWait = kShutdownWait;
};

// VELMORAN_EXTENSION_BRIDGE_PORT as numeric text: a non-negative integer is taken, an empty
// value gives 0 (any free port), unset or anything else the default port.
std::int64_t extensionBridgePort(const std::optional<std::string>& value);

// The text an office link state is logged as.
std::string stateText(const LinkState& state);

class Runner {
 public:
  // `finish` receives the exit code once, when the run has ended; the caller then stops the loop.
  Runner(boost::asio::io_context& io, RunInputs inputs, RunSeams seams, std::ostream& err,
         std::function<void(int code)> finish);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Reads the config, starts the bridges and the link, on the loop thread. Returns the exit code
  // when the run ended before anything was opened (finish is not called then); otherwise
  // nullopt, and finish brings the code later (also when the link refused to start: the bridge
  // is closed first).
  std::optional<int> start();
  // SIGINT or SIGTERM arrived (the caller's signal_set routes them here).
  void onSignal(int signal);

  const RunSettings& settings() const { return settings_; }

 private:
  void sweepLeftovers();
  std::optional<int> resolveSettings();
  std::optional<int> claimRun();
  std::optional<int> startBridges();
  LinkParts linkParts();
  void failAfterBridge(const std::string& message);
  void writeBridgeFile();
  void removeBridgeFile();
  void onState(const LinkState& state);
  void revoke();
  void shutdown(int signal);
  void closeBridgeThenFinish(int code);
  void end(int code);
  void joinThreads();

  boost::asio::io_context& io_;
  RunInputs inputs_;
  RunSeams seams_;
  std::ostream& err_;
  std::function<void(int)> finish_;
  RunSettings settings_;
  std::optional<device::NativeExecutors> desktop_;
  std::shared_ptr<ExtensionBridgeHandle> bridge_;
  std::unique_ptr<OfficeLink> link_;
  std::shared_ptr<void> claim_;  // released as the run ends: the next node may start meanwhile
  std::shared_ptr<OwnedThreads> threads_ = std::make_shared<OwnedThreads>();
  std::optional<std::string> lastStateText_;
  int endingSignal_ = 0;  // the signal that started the shutdown
  bool ending_ = false;   // revocation or shutdown has begun
  bool finished_ = false;
  std::shared_ptr<bool> alive_;
};

// The whole sub-command on `io`: routes SIGINT and SIGTERM to the runner, starts it and runs
// the loop until the run ends. Returns the exit code.
int runNode(boost::asio::io_context& io, RunInputs inputs, RunSeams seams, std::ostream& err);

}  // namespace vm::runner
