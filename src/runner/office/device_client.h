#pragma once
// The node's one device socket to the office: connects with the device token, announces the
// node with `hello`, hands every office message to the engine that serves it, reports quotas and
// keys on timers, reconnects with back-off and reports revocation. Runs on one io_context thread;
// every public member must be called on that thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/office/device_socket.h"
#include "runner/office/wire_types.h"

namespace boost::asio {
class io_context;
}
namespace vm {
class WorkerPool;
class Scheduler;  // timers (common/async/scheduler.h); injectable for tests
}  // namespace vm

namespace vm::office {

// Engines the link dispatches to (runner/office/engines.h). Each is optional: without one the
// node answers as a node that does not offer that service.
class CallEngine;      // device actions: validate, local gate, execute
class TurnEngine;      // agent turns
class BotEngine;       // bot runs
class TerminalEngine;  // interactive shells
class MirrorEngine;    // notes-vault mirror
class VerifyEngine;    // verification recipes
class KeyEngine;       // AI key store
class QuotaEngine;     // CLI plan quotas

struct ClientState {
  enum class Status { Connecting, Online, Offline, Unauthorized };
  Status status = Status::Connecting;
  std::string deviceId;                   // Online: the welcome's device id; empty after a config
  DeviceLevel level = DeviceLevel::Read;  // Online
  bool hardFloor = true;                  // Online
  std::int64_t retryInMs = 0;             // Offline: delay before the next attempt
  std::string cause;                      // Offline: why the last connection ended (closeCause)
};
const char* statusName(ClientState::Status status);  // "connecting", "online", ...

struct DeviceClientOptions {
  std::string panelUrl;  // the device socket is /api/devices/ws resolved against it
  std::string token;     // device token, sent as the bearer
  HelloIdentity hello;
  // Opening-handshake time-out of the device socket.
  std::chrono::milliseconds handshakeTimeout{15000};
  std::string home;  // the user's home folder

  // Device actions (`call`): makeDeviceCallEngine (device/call_engine.h) around the home folder, the
  // native executors and the node's secret files.
  std::shared_ptr<CallEngine> calls;

  struct Runner {
    std::string workRoot;  // absolute
    int maxTurns = 2;      // 1..16
    // CLI detection; blocking (runs on the blocking pool), may throw (-> empty list).
    std::function<std::vector<DetectedCli>()> detect;
    std::optional<std::string> cardsDir;  // handed to every turn
  } runner;
  std::shared_ptr<TurnEngine> turns;

  struct Bots {
    std::string workRoot;
    // Whether a Chromium build is found; blocking, may throw (-> false).
    std::function<bool()> chromium;
    // Why bots cannot run on this machine (no sandbox), for hello; blocking, may throw.
    std::function<std::optional<std::string>()> unavailable;
  } bots;
  std::shared_ptr<BotEngine> botEngine;

  struct Terminal {
    std::function<bool()> allowed;  // the user's terminal permission
    std::string workRoot;           // else the runner's work root
  } terminal;
  std::shared_ptr<TerminalEngine> terminalEngine;

  std::shared_ptr<MirrorEngine> mirror;
  std::shared_ptr<VerifyEngine> verify;
  std::shared_ptr<KeyEngine> keys;
  std::shared_ptr<QuotaEngine> quota;

  std::function<void(const ClientState&)> onState;
  std::function<void(const std::string&)> onActivity;

  // Where blocking work runs (CLI detection, Chromium search, key store, quota reads).
  // Absent: vm::defaultPool().
  vm::WorkerPool* pool = nullptr;

  // Test seams. Timers default to the io_context's steady timers.
  std::shared_ptr<Scheduler> scheduler;
  std::string extraCaFile;  // trust anchors added to the system store
  // Opens the device socket; absent: openDeviceSocket. Lets a harness feed office messages
  // without a network.
  std::function<std::shared_ptr<DeviceSocket>(
      const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
      const SocketOptions& options, SocketHandlers handlers)>
      openSocket;
  std::size_t maxMessageBytes = 100u << 20;  // a larger office message closes with 1009
  // A ping after half of this without a byte from the office, the link lost after all of it:
  // 20 s of quiet keeps proxies and NAT tables (often cut at 60 s) from dropping an idle link,
  // and an office that vanished without a FIN is noticed in 40 s rather than when TCP gives up
  // (many minutes) while a busy office still has 20 s to answer one ping.
  std::chrono::milliseconds linkIdleTimeout{40000};
  // Unwritten bytes past which the office counts as gone rather than slow. Streams hold back at
  // kBacklogHigh (8 MiB); only answers nothing holds back pile up beyond, and a few of the
  // largest fit below this.
  std::size_t maxQueuedBytes = 64u << 20;
};

class DeviceClient {
 public:
  DeviceClient(boost::asio::io_context& io, DeviceClientOptions options);
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // Connects unless stopped or a socket exists. Throws std::invalid_argument when no device
  // socket URL can be built from the panel address or the token cannot stand in a header
  // ("connecting" has been reported by then).
  void start();
  // No reconnection afterwards: cancels running work, closes shells ("düğüm kapandı") and the
  // socket (1000 "kullanıcı kapattı"). No state is reported after it.
  void stop();
  // stop(), then `done` once every turn and bot run running at the call has ended. The caller
  // caps the wait.
  void shutdown(std::function<void()> done);
  std::size_t runningTurns() const;
  TerminalCaps terminalCaps() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vm::office
