#include "runner/detect_clis.h"

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <regex>

#include "common/files.h"
#include "common/jstext.h"

namespace vm::runner {

namespace {

// After a kill, how long the probe still waits for the pipes before it gives up on them.
constexpr std::chrono::seconds kKillGrace{5};

std::string envValue(const vm::proc::Env& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Exists (links followed) with content, or is a folder.
bool counts(const std::string& path, off_t minSize = 1) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || st.st_size >= minSize;
}

std::string dirOr(const vm::proc::Env& env, const std::string& var, const std::string& fallback) {
  const std::string value = envValue(env, var);
  return value.empty() ? fallback : value;
}

bool anySet(const vm::proc::Env& env, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!envValue(env, name).empty()) return true;
  return false;
}

// One `--version` run; finishes once, with whatever output it collected.
struct Probe : std::enable_shared_from_this<Probe> {
  Probe(boost::asio::io_context& io, std::function<void(std::string)> done)
      : timer(io), done(std::move(done)) {}

  void finish() {
    if (finished) return;
    finished = true;
    timer.cancel();
    done(versionFromOutput(output));
  }

  boost::asio::steady_timer timer;
  std::function<void(std::string)> done;
  std::shared_ptr<vm::proc::Child> child;
  std::string output;
  bool finished = false;
};

void armKill(const std::shared_ptr<Probe>& probe, std::chrono::milliseconds after, bool killed) {
  probe->timer.expires_after(after);
  std::weak_ptr<Probe> weak = probe;
  probe->timer.async_wait([weak, killed](const boost::system::error_code& ec) {
    auto alive = weak.lock();
    if (ec || !alive || alive->finished) return;
    if (killed) return alive->finish();
    vm::proc::killTree(*alive->child);
    armKill(alive, kKillGrace, true);
  });
}

// The child's callbacks hold the probe weakly: the caller owns it, so no cycle outlives the run.
std::shared_ptr<Probe> startProbe(boost::asio::io_context& io, const std::string& path,
                                  const vm::proc::Env& env, std::chrono::milliseconds timeout,
                                  std::function<void(std::string)> done) {
  auto probe = std::make_shared<Probe>(io, std::move(done));
  try {
    vm::proc::SpawnOptions options;
    options.env = env;
    probe->child = vm::proc::spawnCommand(io, path, {"--version"}, options);
  } catch (...) {
    probe->finished = true;
    probe->done("?");
    return probe;
  }
  std::weak_ptr<Probe> weak = probe;
  auto collect = [weak](std::string_view bytes) {
    if (auto p = weak.lock()) p->output.append(bytes);
  };
  probe->child->onStdout(collect);
  probe->child->onStderr(collect);
  probe->child->onClose([weak](auto, auto) {
    if (auto p = weak.lock()) p->finish();
  });
  armKill(probe, timeout, false);
  return probe;
}

}  // namespace

const std::vector<std::string>& cliNames() {
  static const std::vector<std::string> names = {"agy", "claude", "codex", "pi"};
  return names;
}

vm::proc::Env cliSearchEnv(vm::proc::Env env, const std::string& home) {
  const std::vector<std::string> extra = {home + "/.local/bin", "/usr/local/bin",
                                          "/opt/homebrew/bin", home + "/.npm-global/bin",
                                          home + "/.bun/bin"};
  std::string path;
  auto append = [&path](const std::string& part) {
    if (part.empty()) return;
    if (!path.empty()) path += ':';
    path += part;
  };
  const std::string current = envValue(env, "PATH");
  std::size_t start = 0;
  while (start <= current.size()) {
    const std::size_t end = current.find(':', start);
    append(current.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const auto& part : extra) append(part);
  env["PATH"] = path;
  return env;
}

std::string versionFromOutput(const std::string& output) {
  static const std::regex pattern(R"(\d+\.\d+(?:\.\d+)?(?:[-+][A-Za-z0-9_.]+)?)");
  std::smatch match;
  const std::string text = vm::js::toWellFormed(output);
  std::string version = std::regex_search(text, match, pattern) ? match.str(0) : vm::js::trim(text);
  version = vm::js::cutUtf16(version, 40);
  return version.empty() ? "?" : version;
}

bool isSignedIn(const std::string& name, const vm::proc::Env& env, const std::string& home) {
  try {
    if (name == "agy")
      return counts(home + "/.gemini/antigravity-cli/antigravity-oauth-token") ||
             counts(home + "/.gemini/jetski-standalone-oauth-token");
    if (name == "claude")
      return anySet(env, {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) ||
             counts(dirOr(env, "CLAUDE_CONFIG_DIR", home + "/.claude") + "/.credentials.json");
    if (name == "pi") {
      const std::string dir = dirOr(env, "PI_CODING_AGENT_DIR", home + "/.pi/agent");
      return anySet(env, {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                          "OPENROUTER_API_KEY"}) ||
             counts(dir + "/auth.json", 3) || counts(dir + "/models.json");
    }
    if (name == "codex")
      return anySet(env, {"OPENAI_API_KEY"}) ||
             counts(dirOr(env, "CODEX_HOME", home + "/.codex") + "/auth.json");
  } catch (...) {
  }
  return false;
}

std::vector<DetectedCli> detectClis(const DetectOptions& options) {
  const vm::proc::Env env = options.env ? *options.env : vm::proc::currentEnv();
  const std::string home = options.home ? *options.home : vm::files::homeDir();
  const vm::proc::Env searchEnv = cliSearchEnv(env, home);

  std::vector<std::optional<DetectedCli>> slots(cliNames().size());
  boost::asio::io_context io;
  std::size_t pending = 0;
  std::vector<std::shared_ptr<Probe>> probes;
  for (std::size_t i = 0; i < cliNames().size(); ++i) {
    const std::string& name = cliNames()[i];
    auto path = vm::proc::findOnPath(name, searchEnv, vm::proc::currentPlatform());
    if (!path) continue;
    slots[i] = DetectedCli{name, "?", isSignedIn(name, env, home), std::nullopt};
    ++pending;
    probes.push_back(startProbe(io, *path, env, options.versionTimeout,
                                [&slots, &pending, i](std::string version) {
                                  slots[i]->version = std::move(version);
                                  --pending;
                                }));
  }
  while (pending > 0 && io.run_one() > 0) {
  }

  std::vector<DetectedCli> found;
  for (auto& slot : slots)
    if (slot) found.push_back(std::move(*slot));
  return found;
}

std::string cliLine(const DetectedCli& cli) {
  return cli.name + " " + cli.version + (cli.signedIn ? "" : " (giriş yok)");
}

}  // namespace vm::runner
