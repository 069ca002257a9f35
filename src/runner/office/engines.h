#pragma once
// The narrow interfaces through which the office link reaches the engines that serve office
// messages. The link validates what it owns (envelopes, turn bodies, terminal messages) and
// applies its refusals and limits; everything else about the work is the engine's.
//
// Threading: every asynchronous `done`/`sink` must be called on the client's io thread.
// Methods documented as blocking are called on the worker pool. The key store's may run at the
// same time (it orders its own changes), except that checks of all keys run one after another.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cancel.h"
#include "common/text/json.h"
#include "runner/base/schema.h"
#include "runner/device/device_action.h"
#include "runner/office/output_throttle.h"
#include "runner/office/turn_contract.h"
#include "runner/office/wire_types.h"

namespace vm::office {

// The end of a request that answers with one `result`.
struct Outcome {
  bool ok = false;
  Json data;          // when ok
  std::string error;  // when !ok (uncut; the link cuts)
  static Outcome success(Json value) { return {true, std::move(value), {}}; }
  static Outcome failure(std::string message) { return {false, nullptr, std::move(message)}; }
};

// Device actions of `call`. The action is the device layer's own typed record
// (device/device_action.h): it travels from validation through the gate to the executor as it
// is, and the link reads only its name.
class CallEngine {
 public:
  using Action = vm::device::DeviceAction;
  struct Checked {
    std::shared_ptr<const Action> action;  // null when invalid
    std::string problem;                   // the first problem when invalid
  };
  struct GateState {
    DeviceLevel level = DeviceLevel::Read;
    bool hardFloor = true;
  };

  virtual ~CallEngine() = default;
  // Takes the frame's members over; `params` null counts as absent.
  virtual Checked validate(Json action, Json params) = 0;
  // A refusal text, or nullopt when the action may run.
  virtual std::optional<std::string> gate(const Action& action,
                                          const std::optional<std::string>& approvalId,
                                          const GateState& state) = 0;
  struct Run {
    bool approved = false;               // the call carried an approval id
    std::function<bool()> hardFloorNow;  // the switch at the moment the executors need it
    CancelSignal cancel;                 // fired when the office link goes away
  };
  // Runs the action without blocking the io thread.
  virtual void execute(std::shared_ptr<const Action> action, Run run,
                       std::function<void(Outcome)> done) = 0;
  // Applied to every error text of a call's result.
  virtual std::string sanitize(std::string_view message) = 0;
};

// Agent turns.
class TurnEngine {
 public:
  virtual ~TurnEngine() = default;
  // The record of the body's `hooks`; the default accepts any object unchanged.
  virtual schema::Schema hooksSchema() const;
  // `body` was read once from the validated `run` body; `sink` takes one NodeRunEvent; `done`
  // with a failure text when the turn failed instead of ending with its own last event.
  virtual void run(const RunBody& body, std::function<void(const Json& event)> sink,
                   CancelSignal cancel, const TurnOptions& options,
                   std::function<void(std::optional<std::string> failure)> done) = 0;
};

// Bot runs at once on one node: the link refuses more and announces the figure in `hello`.
inline constexpr std::size_t kBotMaxConcurrent = 2;

// Bot runs.
class BotEngine {
 public:
  virtual ~BotEngine() = default;
  // The whole `bot_run` message.
  virtual schema::Result validate(const Json& message) = 0;
  // `sink` takes one bot event (`type` and its fields).
  // `backlog`: what the socket carrying the run's events holds back (OutputThrottle).
  virtual void run(const Json& message, std::function<void(const Json& event)> sink,
                   CancelSignal cancel, const std::string& workRoot, Backlog backlog,
                   std::function<void(std::optional<std::string> failure)> done) = 0;
};

// What the client gives the terminal host when it builds it.
struct TerminalContext {
  std::function<bool()> allowed;
  std::function<DeviceLevel()> level;
  std::optional<std::string> workRoot;
  std::string home;
  std::function<void(const Json& message)> send;  // one node message on the current socket
  Backlog backlog;  // bytes queued on the current socket, not yet written
  std::function<void(const std::string&)> onActivity;
};

// Interactive shells; sends its own term_opened/term_out/term_exit through the context.
class TerminalEngine {
 public:
  virtual ~TerminalEngine() = default;
  virtual void attach(TerminalContext context) = 0;
  virtual bool hasPty() const = 0;
  virtual void open(const std::string& id, const std::optional<std::string>& cwd, int cols,
                    int rows) = 0;
  virtual void input(const std::string& id, const std::string& data) = 0;
  virtual void resize(const std::string& id, int cols, int rows) = 0;
  virtual void close(const std::string& id, const std::optional<std::string>& reason) = 0;
  virtual void closeAll(const std::string& reason) = 0;
  virtual void enforce() = 0;
  virtual void dirs(const std::optional<std::string>& repo, std::function<void(Outcome)> done) = 0;
};

// Notes-vault mirror.
class MirrorEngine {
 public:
  virtual ~MirrorEngine() = default;
  virtual schema::Result validate(const Json& call) = 0;  // the message without t and id
  virtual void execute(const Json& call, std::function<void(Outcome)> done) = 0;
};

// Verification recipes.
class VerifyEngine {
 public:
  virtual ~VerifyEngine() = default;
  virtual schema::Result validate(const Json& call) = 0;  // the message without t and id
  virtual void run(const Json& call, const std::string& workRoot, CancelSignal cancel,
                   std::function<void(Outcome)> done) = 0;
};

// AI key store. Blocking methods; they may throw.
class KeyEngine {
 public:
  struct KeyInfo {
    std::string provider;
    std::optional<std::string> lastStatus;  // status of the last check; nullopt if never checked
    Json view;                              // the masked view
  };
  virtual ~KeyEngine() = default;
  virtual schema::Result validate(const Json& call) = 0;  // the message without t and id
  virtual std::vector<KeyInfo> list() = 0;                // store order
  // Result data; always holds `keys`, the views of all keys.
  virtual Json execute(const Json& call) = 0;
  virtual std::vector<Json> checkAll() = 0;  // checks, saves, returns all views
};

// CLI plan quotas. Blocking; may throw.
class QuotaEngine {
 public:
  virtual ~QuotaEngine() = default;
  virtual std::vector<Json> read(const std::vector<DetectedCli>& clis) = 0;
};

}  // namespace vm::office
