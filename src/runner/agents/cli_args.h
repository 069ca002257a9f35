#pragma once
// A validated turn body as the turn runner reads it, the turn's own limits, and the argument
// lists of the four coding-agent CLIs for every device level. Pure: nothing here touches a file
// or starts a program, so the Windows branches are tested on every platform.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/office/wire_types.h"

namespace vm::agents {

using vm::office::DeviceLevel;

inline constexpr std::int64_t kMaxTimeoutSec = 2400;
inline constexpr std::size_t kMaxPromptBytes = 122880;
inline constexpr std::size_t kWinMaxPromptChars = 30000;
inline constexpr std::int64_t kPrintTimeoutMarginSec = 30;
inline constexpr const char* kPiDefaultModel = "varsayilan";
inline constexpr const char* kOfficeTokenEnv = "VELMORAN_OFFICE_MCP_TOKEN";
inline constexpr const char* kOfficeUrlEnv = "VELMORAN_OFFICE_MCP_URL";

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
  Json hooks;  // null when absent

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

// A model or conversation id that begins with "-" would be read as a flag by the CLI's own
// argument parser (codex takes `resume <id>` positionally): refused as a start failure.
void checkArgumentValues(const RunBody& body);

std::vector<std::string> buildAgyArgs(const RunBody& body, vm::proc::Platform platform);

struct ClaudeArgOptions {
  DeviceLevel level = DeviceLevel::Read;
  std::optional<std::string> mcpConfigPath;
  std::optional<std::string> agentsJson;
  std::optional<std::string> settingsPath;
};
std::vector<std::string> buildClaudeArgs(const RunBody& body, const ClaudeArgOptions& options);

struct CodexArgOptions {
  DeviceLevel level = DeviceLevel::Read;
  std::string cwd;
  bool office = false;
  std::optional<std::string> notifyOverride;
};
std::vector<std::string> buildCodexArgs(const RunBody& body, const CodexArgOptions& options);

struct PiArgOptions {
  DeviceLevel level = DeviceLevel::Read;
  std::optional<std::string> bridgeFile;
  std::string sessionDir;
};
std::vector<std::string> buildPiArgs(const RunBody& body, const PiArgOptions& options);

// Tools of agy's built-in set that the level denies (its isolated home writes them).
const std::vector<std::string>& agyLevelDeny(DeviceLevel level);

// Extra environment of a claude turn for its effort.
vm::proc::Env claudeEffortEnv(const std::string& effort);

// claude's tool-endpoint file: the office server over HTTP with the bearer token.
std::string claudeMcpConfig(const std::string& url, const std::string& token);

}  // namespace vm::agents
