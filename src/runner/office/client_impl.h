#pragma once
// Internal state of DeviceClient, shared by its lifecycle (device_client.cpp) and its message
// dispatch (dispatch.cpp).
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cancel.h"
#include "common/async/scheduler.h"
#include "common/text/json.h"
#include "runner/office/device_client.h"
#include "runner/office/device_socket.h"
#include "runner/office/engines.h"
#include "runner/office/inbound.h"
#include "runner/office/wire.h"

namespace vm::office {

// A running turn or bot run: its cancel signal and who waits for its end.
struct RunningItem {
  CancelSignal cancel;
  std::vector<std::function<void()>> onEnd;
};

class DeviceClient::Impl : public std::enable_shared_from_this<DeviceClient::Impl> {
 public:
  Impl(boost::asio::io_context& io, DeviceClientOptions options);

  void init();  // builds the terminal host; needs shared_from_this
  void start();
  void stop();
  void shutdown(std::function<void()> done);
  std::size_t runningTurns() const { return turns_.size(); }
  TerminalCaps terminalCaps() const;

 private:
  using SocketPtr = std::shared_ptr<DeviceSocket>;

  // Lifecycle (device_client.cpp).
  void connect();
  void onOpen(const SocketPtr& sock);
  void onClose(const SocketPtr& sock, int code, int upgradeStatus);
  void scheduleRetry(std::string cause = {});  // cause: closeCause of the socket, "" for "lost"
  void abortTurns();
  void setState(ClientState state);
  void activity(const std::string& text);
  bool isCurrent(const SocketPtr& sock) const { return sock && sock == sock_; }
  void send(const SocketPtr& sock, const Json& message);
  void sendText(const SocketPtr& sock, std::string text);  // a frame already written out
  void stopSocketTimers();

  // Hello and the report timers (hello.cpp).
  void sendHello(const SocketPtr& sock);
  void finishHello(const SocketPtr& sock, std::vector<DetectedCli> clis, bool chromium,
                   std::optional<std::string> botsUnavailable);
  void apiCli(std::function<void(DetectedCli)> done);
  void startQuota(const SocketPtr& sock, std::vector<DetectedCli> clis);
  void startKeys(const SocketPtr& sock);
  void checkKeys(const SocketPtr& sock);

  // Blocking work on the pool; `done` runs on the io thread unless the client is gone.
  void offload(std::function<void()> work, std::function<void(std::exception_ptr)> done);
  // The same, one job at a time, for the checks of all keys; `started` runs on the io thread
  // when the job leaves the queue. The store orders its own changes, and its readers never wait.
  void keyJob(std::function<void()> work, std::function<void(std::exception_ptr)> done,
              std::function<void()> started = nullptr);
  void nextKeyJob();
  Scheduler::Cancel every(std::chrono::milliseconds period, std::function<void()> fn);

  // Dispatch (dispatch.cpp): the table of office messages and their handlers.
  struct InboundRow;
  static const InboundRow* findInbound(std::string_view t);
  template <auto Read, auto Handle>
  static void handleWith(Impl& self, const SocketPtr& sock, Json& message);
  void onMessage(const SocketPtr& sock, std::string payload);
  void dispatch(const SocketPtr& sock, Json& msg);  // takes the frame's members over
  void drainInbound();
  void onSettings(const SocketPtr& sock, const inbound::Settings& settings);
  void onCall(const SocketPtr& sock, inbound::Call& call);
  void executeCall(const SocketPtr& sock, std::shared_ptr<const CallEngine::Action> action,
                   const std::string& id, bool approved);
  void onRun(const SocketPtr& sock, const inbound::Run& run);
  void onRunCancel(const SocketPtr& sock, const inbound::Cancel& cancel);
  void onBotRun(const SocketPtr& sock, const inbound::BotRun& run);
  void onBotCancel(const SocketPtr& sock, const inbound::Cancel& cancel);
  void refuseBot(const SocketPtr& sock, const std::string& runId, const std::string& text);
  void onMirror(const SocketPtr& sock, const inbound::Service& call);
  void onKeys(const SocketPtr& sock, const inbound::Service& call);
  void onVerify(const SocketPtr& sock, const inbound::Service& call);
  void onTerminal(const SocketPtr& sock, inbound::Terminal& message);
  void endItem(std::map<std::string, std::shared_ptr<RunningItem>>& table, const std::string& id,
               const std::shared_ptr<RunningItem>& item);

  boost::asio::io_context& io_;
  DeviceClientOptions opts_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<TerminalEngine> terminal_;
  bool terminalOffered_ = false;
  schema::Schema runBody_;

  // Frames in arrival order while a large one is parsed on the pool: the ones behind it wait
  // (a cancel must not overtake the run it cancels).
  struct Inbound {
    SocketPtr sock;
    std::optional<Json> message;
    bool ready = false;
    bool large = false;  // parsed on the pool
  };
  std::deque<std::shared_ptr<Inbound>> inbound_;

  SocketPtr sock_;
  DeviceLevel level_ = DeviceLevel::Read;
  std::atomic<bool> hardFloor_{true};  // also read by API turns from their own threads
  int attempt_ = 0;
  bool stopped_ = false;
  bool revoked_ = false;
  bool warnedPlain_ = false;
  Scheduler::Cancel timer_;
  Scheduler::Cancel quotaTimer_;
  Scheduler::Cancel keysTimer_;
  std::map<std::uint64_t, Scheduler::Cancel> keysOneShots_;  // pending first key checks
  std::uint64_t nextOneShot_ = 0;

  std::map<std::string, std::shared_ptr<RunningItem>> turns_;
  std::map<std::string, std::shared_ptr<RunningItem>> botRuns_;
  // Verifications in flight, keyed by a serial: two calls may carry the same id, and each keeps
  // its own cancel signal until its own end.
  std::map<std::uint64_t, CancelSignal> verifies_;
  std::uint64_t nextVerify_ = 0;
  // Device actions in flight (a command may run for minutes); keyed by a serial, not the id.
  std::map<std::uint64_t, CancelSignal> calls_;
  std::uint64_t nextCall_ = 0;

  struct KeyJob {
    std::function<void()> work;
    std::function<void(std::exception_ptr)> done;
    std::function<void()> started;
  };
  std::vector<KeyJob> keyJobs_;
  bool keyJobRunning_ = false;
  std::weak_ptr<DeviceSocket> keyCheckWaiting_;  // the socket whose key check is queued
};

// Refusal texts of shells, shared with the stand-in host of a node without terminals.
std::optional<std::string> terminalRefusal(bool allowed, DeviceLevel level);
// The stand-in host of a node without a terminal engine: every shell is refused.
std::shared_ptr<TerminalEngine> makeRefusingTerminal();

}  // namespace vm::office
