#include "runner/agents/cli_args.h"

#include "common/text/jstext.h"
#include "runner/safety/levels.h"

namespace vm::agents {

namespace {

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

void addIf(std::vector<std::string>& args, const char* flag, const std::string& value) {
  if (value.empty()) return;
  args.push_back(flag);
  args.push_back(value);
}

void addIf(std::vector<std::string>& args, const char* flag,
           const std::optional<std::string>& value) {
  if (value) addIf(args, flag, *value);
}

// What each CLI is given at each device level.
using safety::PerLevel;
using Words = std::vector<std::string>;

struct ClaudeLevel {
  const char* mode;
  Words allowed;
};

const ClaudeLevel& claudeLevel(DeviceLevel level) {
  static const PerLevel<ClaudeLevel> levels{{"default", {"mcp__office"}},
                                            {"acceptEdits", {"mcp__office"}},
                                            {"acceptEdits", {"mcp__office", "Bash"}}};
  return levels.at(level);
}

const Words& codexLevel(DeviceLevel level) {
  static const PerLevel<Words> levels{
      {"--sandbox", "read-only"},
      {"--sandbox", "workspace-write"},
      {"--sandbox", "workspace-write", "-c", "sandbox_workspace_write.network_access=true"}};
  return levels.at(level);
}

const Words& piLevelDeny(DeviceLevel level) {
  static const PerLevel<Words> levels{
      {"edit", "write", "bash", "powershell"}, {"bash", "powershell"}, {}};
  return levels.at(level);
}

const std::vector<std::string>& claudeProtectedEdits() {
  static const std::vector<std::string> edits = {
      "Edit(**/.claude/**)", "Edit(**/.mcp.json)",    "Edit(**/.gemini/**)",
      "Edit(**/.codex/**)",  "Edit(**/.velmoran/**)", "Edit(**/.github/workflows/**)",
      "Edit(**/SKILL.md)",   "Edit(**/.env)"};
  return edits;
}

}  // namespace

void checkArgumentValues(const RunBody& body) {
  if (body.model.starts_with("-")) {
    throw std::invalid_argument("model \"-\" ile başlayamaz (CLI bayrağı sanılır)");
  }
  if (body.conversationId && body.conversationId->starts_with("-")) {
    throw std::invalid_argument("conversationId \"-\" ile başlayamaz (CLI bayrağı sanılır)");
  }
}

std::vector<std::string> buildAgyArgs(const RunBody& body, vm::proc::Platform platform) {
  checkTurnLimits(body);
  checkArgumentValues(body);
  const std::int64_t printTimeout =
      std::max<std::int64_t>(kPrintTimeoutMarginSec, body.timeoutSec - kPrintTimeoutMarginSec);
  std::vector<std::string> args = {"--output-format",
                                   "stream-json",
                                   "--model",
                                   body.model,
                                   "--print-timeout",
                                   std::to_string(printTimeout) + "s",
                                   "--dangerously-skip-permissions"};
  addIf(args, "--effort", body.effort);
  addIf(args, "--conversation", body.conversationId);
  addIf(args, "--agent", body.agentProfile);
  if (body.prompt.size() > kMaxPromptBytes) {
    throw TurnSetupError("Prompt cok buyuk: " + std::to_string(body.prompt.size()) +
                         " bayt > 122880 (Linux MAX_ARG_STRLEN siniri).");
  }
  if (platform == vm::proc::Platform::win32) {
    const std::size_t length = vm::js::utf16Length(body.prompt);
    if (length > kWinMaxPromptChars) {
      throw TurnSetupError("Prompt Windows komut satırına sığmıyor: " + std::to_string(length) +
                           " karakter > 30000 (agy promptu argv'den alır).");
    }
  }
  args.push_back("-p=" + body.prompt);
  return args;
}

std::vector<std::string> buildClaudeArgs(const RunBody& body, const ClaudeArgOptions& options) {
  checkTurnLimits(body);
  checkArgumentValues(body);
  std::vector<std::string> args = {"-p",        "--output-format", "stream-json",
                                   "--verbose", "--model",         body.model};
  addIf(args, "--resume", body.conversationId);
  addIf(args, "--mcp-config", options.mcpConfigPath);
  const ClaudeLevel& level = claudeLevel(options.level);
  args.insert(args.end(), {"--strict-mcp-config", "--permission-mode", level.mode, "--allowedTools",
                           joined(level.allowed, ",")});
  args.insert(args.end(), {"--setting-sources", "user"});
  if (body.decision()) args.insert(args.end(), {"--max-turns", "1"});
  std::vector<std::string> disallowed = claudeProtectedEdits();
  if (!body.cliWebAllowed()) disallowed.insert(disallowed.end(), {"WebFetch", "WebSearch"});
  args.insert(args.end(), {"--disallowedTools", joined(disallowed, ",")});
  addIf(args, "--agents", options.agentsJson);
  addIf(args, "--settings", options.settingsPath);
  return args;
}

std::vector<std::string> buildCodexArgs(const RunBody& body, const CodexArgOptions& options) {
  checkTurnLimits(body);
  if (body.listModels) return {"debug", "models"};
  checkArgumentValues(body);
  std::vector<std::string> args = {"exec", "--json", "--model", body.model};
  const auto& sandbox = codexLevel(options.level);
  args.insert(args.end(), sandbox.begin(), sandbox.end());
  args.insert(args.end(),
              {"-c", "approval_policy=\"never\"", "--skip-git-repo-check", "-C", options.cwd});
  if (!body.effort.empty()) {
    args.insert(args.end(), {"-c", "model_reasoning_effort=" + vm::json::dump(Json(body.effort))});
  }
  if (!body.decision() && body.cliWebAllowed()) {
    args.insert(args.end(), {"-c", "web_search=\"live\"", "-c", "tools.web_search=true"});
  }
  if (options.office && body.mcpUrl) {
    args.insert(
        args.end(),
        {"-c", "mcp_servers.office.url=" + vm::json::dump(Json(*body.mcpUrl)), "-c",
         std::string("mcp_servers.office.bearer_token_env_var=\"") + kOfficeTokenEnv + "\""});
  }
  if (options.notifyOverride) args.insert(args.end(), {"-c", *options.notifyOverride});
  addIf(args, "resume", body.conversationId);
  args.push_back("-");
  return args;
}

std::vector<std::string> buildPiArgs(const RunBody& body, const PiArgOptions& options) {
  checkTurnLimits(body);
  checkArgumentValues(body);
  std::vector<std::string> args = {"-p",
                                   "--mode",
                                   "json",
                                   "--no-extensions",
                                   "--no-skills",
                                   "--no-prompt-templates",
                                   "--no-themes",
                                   "--session-dir",
                                   options.sessionDir};
  if (body.model != kPiDefaultModel) addIf(args, "--model", body.model);
  addIf(args, "--session", body.conversationId);
  addIf(args, "--thinking", body.effort);
  if (body.decision()) {
    args.push_back("--no-tools");
    return args;
  }
  addIf(args, "-e", options.bridgeFile);
  const auto& excluded = piLevelDeny(options.level);
  if (!excluded.empty()) args.insert(args.end(), {"--exclude-tools", joined(excluded, ",")});
  return args;
}

const std::vector<std::string>& agyLevelDeny(DeviceLevel level) {
  static const PerLevel<Words> levels{
      {"write_to_file", "replace_file_content", "multi_replace_file_content", "run_command"},
      {"run_command"},
      {}};
  return levels.at(level);
}

vm::proc::Env claudeEffortEnv(const std::string& effort) {
  if (effort == "high") return {{"MAX_THINKING_TOKENS", "31999"}};
  return {};
}

std::string claudeMcpConfig(const std::string& url, const std::string& token) {
  Json config = {
      {"mcpServers",
       {{"office",
         {{"type", "http"}, {"url", url}, {"headers", {{"Authorization", "Bearer " + token}}}}}}}};
  return vm::json::dump(config, 2) + "\n";
}

}  // namespace vm::agents
