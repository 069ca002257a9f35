#include "runner/agents/turn_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/sys/files.h"
#include "runner/agents/agy_home.h"
#include "runner/agents/hook_files.h"
#include "runner/agents/pi_bridge.h"
#include "runner/agents/specialists.h"
#include "runner/rules/rules.h"
#include "runner/sweep/sweep.h"

namespace vm::agents {

namespace fs = std::filesystem;

namespace {

// A new, uniquely named owner-only folder; on the clean-up list before anything goes into it.
class TempFolder {
 public:
  TempFolder(std::string prefix, const PrepareOptions& options, std::vector<std::string>& cleanup)
      : prefix_(std::move(prefix)), options_(options), cleanup_(cleanup) {}

  const std::string& path() {
    if (!path_.empty()) return path_;
    const fs::path root =
        options_.tempRoot.empty() ? fs::temp_directory_path() : fs::path(options_.tempRoot);
    std::string pattern = (root / (prefix_ + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(),
                              "geçici klasör açılamadı: " + pattern);
    }
    path_ = pattern;
    vm::runner::sweep::claimFolder(path_);
    cleanup_.push_back(path_);
    return path_;
  }

  std::string file(const std::string& name) { return (fs::path(path()) / name).string(); }

 private:
  std::string prefix_;
  const PrepareOptions& options_;
  std::vector<std::string>& cleanup_;
  std::string path_;
};

std::optional<rules::NodeRunHooks> hooksOf(const RunBody& body) {
  if (body.hooks.is_null()) return std::nullopt;
  return rules::nodeRunHooksFromJson(body.hooks);
}

bool hooksWanted(const RunBody& body) { return !body.hooks.is_null() && !body.listModels; }

// The hook commands run this program; without its path the rules could not guard the turn.
const std::string& hookProgram(const PrepareOptions& options) {
  if (options.execPath.empty()) {
    throw std::runtime_error("kurallar için düğüm programının yolu bulunamadı");
  }
  return options.execPath;
}

PreparedTurn prepareAgy(const RunBody& body, const std::string& workDir,
                        const PrepareOptions& options, std::vector<std::string>& cleanup) {
  PreparedTurn out;
  // The prompt limits refuse the turn before anything is written.
  out.args = buildAgyArgs(body, options.platform);
  AgyHomeInput input;
  input.workRoot = options.workRoot;
  input.agentId = body.agentId;
  input.cwd = workDir;
  input.userHome = options.userHome;
  input.level = options.level;
  input.agentProfile = body.agentProfile;
  input.builtins = body.builtins;
  if (body.hasOffice()) input.office = OfficeEndpoint{*body.mcpUrl, *body.mcpToken};
  input.execPath = options.execPath;
  input.platform = options.platform;
  if (hooksWanted(body)) input.hooks = hooksOf(body);
  const AgyHome home = prepareAgyHome(input);
  if (home.mcpConfig) cleanup.push_back(*home.mcpConfig);
  const bool uzman = body.agentProfile == "is_uzman";
  if (uzman) writeAgySpecialists(home.gemini, options.cardsDir, body.specialists, workDir);
  out.env = options.env;
  out.env["HOME"] = home.home;
  if (options.platform == vm::proc::Platform::win32) out.env["USERPROFILE"] = home.home;
  if (uzman) out.gemini = home.gemini;
  return out;
}

PreparedTurn prepareClaude(const RunBody& body, const PrepareOptions& options,
                           std::vector<std::string>& cleanup) {
  TempFolder temp("velmoran-tur-", options, cleanup);
  ClaudeArgOptions args;
  args.level = options.level;
  if (body.hasOffice()) {
    args.mcpConfigPath = temp.file("mcp.json");
    vm::files::writeNewFile(*args.mcpConfigPath, claudeMcpConfig(*body.mcpUrl, *body.mcpToken),
                            0600);
  }
  if (hooksWanted(body)) {
    const auto hooks = hooksOf(body);
    const std::string pre = temp.file(kClaudePreHookFile);
    const std::string post = temp.file(kClaudePostHookFile);
    vm::files::writeNewFile(pre, buildCliHookScript(hooks, "pre"), 0700);
    vm::files::writeNewFile(post, buildCliHookScript(hooks, "post"), 0700);
    args.settingsPath = temp.file("settings.json");
    vm::files::writeNewFile(
        *args.settingsPath,
        buildClaudeHookSettings(formatHookCommand(hookProgram(options), pre, options.platform),
                                formatHookCommand(hookProgram(options), post, options.platform)),
        0600);
  }
  if (body.agentProfile == "is_uzman") {
    args.agentsJson = claudeAgentsJson(options.cardsDir, body.specialists);
  }
  PreparedTurn out;
  out.args = buildClaudeArgs(body, args);
  out.stdinText = body.prompt;
  out.env = options.env;
  for (auto& [name, value] : claudeEffortEnv(body.effort)) out.env[name] = value;
  return out;
}

PreparedTurn preparePi(const RunBody& body, const PrepareOptions& options,
                       std::vector<std::string>& cleanup) {
  PiArgOptions args;
  args.level = options.level;
  args.sessionDir = (fs::path(options.workRoot) / ".pi-oturum").string();
  PreparedTurn out;
  out.env = options.env;
  if (body.hasOffice() && !body.decision()) {
    buildPiArgs(body, args);  // the turn's own limits refuse before anything is written
    const std::string folder = makePiBridgeFolder(options.userHome);
    vm::runner::sweep::claimFolder(folder);
    cleanup.push_back(folder);
    args.bridgeFile = (fs::path(folder) / kPiBridgeFile).string();
    vm::files::writeNewFile(*args.bridgeFile, piBridgeSource(), 0600);
    out.env[kOfficeUrlEnv] = *body.mcpUrl;
    out.env[kOfficeTokenEnv] = *body.mcpToken;
  }
  out.args = buildPiArgs(body, args);
  out.stdinText = body.prompt;
  return out;
}

PreparedTurn prepareCodex(const RunBody& body, const std::string& workDir,
                          const PrepareOptions& options, std::vector<std::string>& cleanup) {
  CodexArgOptions args;
  args.level = options.level;
  args.cwd = workDir;
  args.office = body.hasOffice();
  PreparedTurn out;
  out.env = options.env;
  if (args.office) out.env[kOfficeTokenEnv] = *body.mcpToken;
  if (hooksWanted(body)) {
    TempFolder temp("velmoran-codex-hook-", options, cleanup);
    const std::string notify = temp.file(kCodexNotifyHookFile);
    vm::files::writeNewFile(notify, buildCliHookScript(hooksOf(body), "notify"), 0700);
    args.notifyOverride = buildCodexNotifyConfig(hookProgram(options), notify);
    cleanup.erase(std::find(cleanup.begin(), cleanup.end(), temp.path()));
    out.lateCleanup.push_back(temp.path());
  }
  out.args = buildCodexArgs(body, args);
  if (!body.listModels) out.stdinText = body.prompt;
  return out;
}

}  // namespace

PreparedTurn prepareTurn(const std::string& cli, const RunBody& body, const std::string& workDir,
                         const PrepareOptions& options, std::vector<std::string>& cleanup) {
  if (cli == "agy") return prepareAgy(body, workDir, options, cleanup);
  if (cli == "claude") return prepareClaude(body, options, cleanup);
  if (cli == "pi") return preparePi(body, options, cleanup);
  return prepareCodex(body, workDir, options, cleanup);
}

void removeCleanupPaths(const std::vector<std::string>& cleanup) {
  for (const auto& path : cleanup) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace vm::agents
