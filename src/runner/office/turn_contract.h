#pragma once
// The turn contract: what the office link hands the turn engine for a `run`, and what the CLI
// path (agents/) and the node's own API loop (api/) both speak. The body is read into RunBody
// once, where the message arrives; the record travels on and nobody reads the JSON again.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async/cancel.h"
#include "common/text/json.h"
#include "runner/office/output_throttle.h"
#include "runner/office/wire_types.h"

namespace vm::office {

inline constexpr std::int64_t kMaxTimeoutSec = 2400;

// The fields of a validated `run` body that turns read. Absent optional texts are empty.
struct RunBody {
  std::string runId;
  std::string agentId;
  std::string cli;   // "claude", "codex", "api", "pi"; empty means agy
  std::string kind;  // "decision", "work" or empty
  std::string prompt;
  std::string model;
  std::optional<std::string> conversationId;
  std::string effort;  // "low", "medium", "high" or empty
  std::int64_t timeoutSec = 0;
  std::string timeoutText;  // as the office wrote it, for the refusal text
  std::optional<std::string> mcpToken;
  std::optional<std::string> mcpUrl;
  std::string agentProfile;  // "karar", "is", "is_uzman" or empty
  std::vector<std::string> specialists;
  std::vector<std::string> builtins;
  bool listModels = false;
  std::optional<bool> web;
  std::optional<bool> cliWeb;
  Json hooks;  // null when absent; checked with the turn engine's hooks record

  bool decision() const { return kind == "decision"; }
  bool hasOffice() const { return mcpUrl.has_value() && mcpToken.has_value(); }
  // The CLI's own web tools: `cliWeb` when given, else `web`.
  bool cliWebAllowed() const { return cliWeb ? *cliWeb : web.value_or(false); }
  std::string cliName() const { return cli.empty() ? "agy" : cli; }
};

// From a body that passed the `run` record.
RunBody readRunBody(const Json& body);

// A turn that its own limits refuse; its message reaches the office unchanged.
class TurnSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Süre 1..2400 saniye aralığında olmalı: <timeoutSec>" outside 1..2400.
void checkTurnLimits(const RunBody& body);

struct TurnOptions {
  std::optional<std::string> cardsDir;
  std::string workRoot;
  DeviceLevel level = DeviceLevel::Read;  // the level when the turn started
  std::function<bool()> hardFloorNow;     // the office's hard-floor switch now; empty: on
  Backlog backlog;  // what the socket carrying the turn's events holds back (OutputThrottle)
};

// One run event (NodeRunEvent) of a turn.
using EmitFn = std::function<void(const Json& event)>;

// Where the turn engine hands API turns (`cli` "api"): the API loop calls `done` after its own
// terminal event.
using ApiTurnFn = std::function<void(const RunBody& body, EmitFn emit, CancelSignal cancel,
                                     const TurnOptions& options, std::function<void()> done)>;

}  // namespace vm::office
