#include "runner/agents/turn_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "runner/agents/hook_files.h"
#include "runner/agents/rules.h"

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

// A new file with exactly `mode`, never through a link planted in its place.
void writeNewFile(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "yazılamadı: " + path);
  std::size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  ::close(fd);
  if (err != 0) throw std::system_error(err, std::generic_category(), "yazılamadı: " + path);
}

std::optional<NodeRunHooks> hooksOf(const RunBody& body) {
  if (body.hooks.is_null()) return std::nullopt;
  return nodeRunHooksFromJson(body.hooks);
}

bool hooksWanted(const RunBody& body) { return !body.hooks.is_null() && !body.listModels; }

// The hook commands run this program; without its path the rules could not guard the turn.
const std::string& hookProgram(const PrepareOptions& options) {
  if (options.execPath.empty()) {
    throw std::runtime_error("kurallar için düğüm programının yolu bulunamadı");
  }
  return options.execPath;
}

PreparedTurn prepareAgy(const RunBody& body, const PrepareOptions& options) {
  // The prompt limits refuse the turn before anything is written.
  buildAgyArgs(body, options.platform);
  // agy reads its configuration (tool endpoint, rule hooks, denied tools) from an isolated home
  // that this node does not build yet: running it on the user's own home would leave the turn
  // unguarded, so it does not run.
  throw std::runtime_error(
      "agy turları bu düğüm sürümünde çalışmaz (agy için yalıtılmış ev henüz yok)");
}

PreparedTurn prepareClaude(const RunBody& body, const PrepareOptions& options,
                           std::vector<std::string>& cleanup) {
  TempFolder temp("velmoran-tur-", options, cleanup);
  ClaudeArgOptions args;
  args.level = options.level;
  if (body.hasOffice()) {
    args.mcpConfigPath = temp.file("mcp.json");
    writeNewFile(*args.mcpConfigPath, claudeMcpConfig(*body.mcpUrl, *body.mcpToken), 0600);
  }
  if (hooksWanted(body)) {
    const auto hooks = hooksOf(body);
    const std::string pre = temp.file(kClaudePreHookFile);
    const std::string post = temp.file(kClaudePostHookFile);
    writeNewFile(pre, buildCliHookScript(hooks, "pre"), 0700);
    writeNewFile(post, buildCliHookScript(hooks, "post"), 0700);
    args.settingsPath = temp.file("settings.json");
    writeNewFile(
        *args.settingsPath,
        buildClaudeHookSettings(formatHookCommand(hookProgram(options), pre, options.platform),
                                formatHookCommand(hookProgram(options), post, options.platform)),
        0600);
  }
  // Specialist sub-agents (`--agents`) come from card files that this node does not read yet:
  // an is_uzman turn runs with the agent alone.
  PreparedTurn out;
  out.args = buildClaudeArgs(body, args);
  out.stdinText = body.prompt;
  out.env = options.env;
  for (auto& [name, value] : claudeEffortEnv(body.effort)) out.env[name] = value;
  return out;
}

PreparedTurn preparePi(const RunBody& body, const PrepareOptions& options) {
  PiArgOptions args;
  args.level = options.level;
  args.sessionDir = (fs::path(options.workRoot) / ".pi-oturum").string();
  if (body.hasOffice() && !body.decision()) {
    // pi reaches the office's tools only through the node's bridge extension, which this node
    // does not ship yet: a turn without them would not be the turn the office asked for.
    buildPiArgs(body, args);  // the turn's own limits first
    throw std::runtime_error(
        "pi için ofis araç köprüsü bu düğüm sürümünde yok; ofis araçlı pi turu çalışmaz");
  }
  PreparedTurn out;
  out.args = buildPiArgs(body, args);
  out.stdinText = body.prompt;
  out.env = options.env;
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
    writeNewFile(notify, buildCliHookScript(hooksOf(body), "notify"), 0700);
    args.notifyOverride = buildCodexNotifyConfig(hookProgram(options), notify);
  }
  out.args = buildCodexArgs(body, args);
  if (!body.listModels) out.stdinText = body.prompt;
  return out;
}

}  // namespace

PreparedTurn prepareTurn(const std::string& cli, const RunBody& body, const std::string& workDir,
                         const PrepareOptions& options, std::vector<std::string>& cleanup) {
  if (cli == "agy") return prepareAgy(body, options);
  if (cli == "claude") return prepareClaude(body, options, cleanup);
  if (cli == "pi") return preparePi(body, options);
  return prepareCodex(body, workDir, options, cleanup);
}

void removeCleanupPaths(const std::vector<std::string>& cleanup) {
  for (const auto& path : cleanup) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace vm::agents
