#pragma once
// The argument lists of the four coding-agent CLIs for every device level. Pure: nothing here
// touches a file or starts a program, so the Windows branches are tested on every platform.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/office/turn_contract.h"

namespace vm::agents {

using vm::office::checkTurnLimits;
using vm::office::DeviceLevel;
using vm::office::kMaxTimeoutSec;
using vm::office::readRunBody;
using vm::office::RunBody;
using vm::office::TurnSetupError;

inline constexpr std::size_t kMaxPromptBytes = 122880;
inline constexpr std::size_t kWinMaxPromptChars = 30000;
inline constexpr std::int64_t kPrintTimeoutMarginSec = 30;
inline constexpr const char* kPiDefaultModel = "varsayilan";
inline constexpr const char* kOfficeTokenEnv = "VELMORAN_OFFICE_MCP_TOKEN";
inline constexpr const char* kOfficeUrlEnv = "VELMORAN_OFFICE_MCP_URL";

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
