#include "runner/agents/cli_args.h"

#include "common/jstext.h"
#include "runner/safety/levels.h"

namespace vm::agents {

namespace {

std::string textOf(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optionalText(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> optionalBool(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::vector<std::string> textList(const Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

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

RunBody readRunBody(const Json& body) {
  RunBody out;
  out.runId = textOf(body, "runId");
  out.agentId = textOf(body, "agentId");
  out.cli = textOf(body, "cli");
  out.kind = textOf(body, "kind");
  out.prompt = textOf(body, "prompt");
  out.model = textOf(body, "model");
  out.conversationId = optionalText(body, "conversationId");
  out.effort = textOf(body, "effort");
  if (auto it = body.find("timeoutSec"); it != body.end() && it->is_number()) {
    const double value = it->get<double>();
    out.timeoutSec = vm::json::asSafeInteger(*it).value_or(value > 0 ? INT64_MAX : 0);
    out.timeoutText = vm::js::numberToString(value);
  }
  out.mcpToken = optionalText(body, "mcpToken");
  out.mcpUrl = optionalText(body, "mcpUrl");
  out.agentProfile = textOf(body, "agentProfile");
  out.specialists = textList(body, "specialists");
  out.builtins = textList(body, "builtins");
  out.listModels = optionalBool(body, "listModels").value_or(false);
  out.web = optionalBool(body, "web");
  out.cliWeb = optionalBool(body, "cliWeb");
  if (auto it = body.find("hooks"); it != body.end()) out.hooks = *it;
  return out;
}

void checkTurnLimits(const RunBody& body) {
  if (body.timeoutSec <= 0 || body.timeoutSec > kMaxTimeoutSec) {
    throw TurnSetupError(
        "Süre 1..2400 saniye aralığında olmalı: " +
        (body.timeoutText.empty() ? std::to_string(body.timeoutSec) : body.timeoutText));
  }
}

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
