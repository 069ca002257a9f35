#include "runner/agents/cli_detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <regex>

#include "common/async/scheduler.h"
#include "common/sys/files.h"
#include "common/text/json.h"
#include "common/text/jstext.h"

namespace vm::agents {

namespace {

constexpr std::size_t kMaxVersionChars = 40;
constexpr std::size_t kMaxModels = 64;
constexpr int kMissingPriority = 99;

std::string envValue(const vm::proc::Env& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Exists (links followed) with at least `minSize` bytes, or is a folder.
bool counts(const std::string& path, off_t minSize = 1) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || st.st_size >= minSize;
}

// Counts by size alone: a folder does not.
bool largerThan(const std::string& path, off_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size;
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

// One bounded run of a CLI: at most `cap` bytes kept, killed after `timeout` (or once over the
// cap), given up on `grace` after the kill when its pipes stay open. Finishes exactly once.
struct Probe : std::enable_shared_from_this<Probe> {
  using Done = std::function<void(std::string output)>;
  Probe(std::shared_ptr<Scheduler> scheduler, std::size_t cap, std::chrono::milliseconds grace,
        Done done)
      : scheduler(std::move(scheduler)), cap(cap), grace(grace), done(std::move(done)) {}
  ~Probe() {
    if (cancelTimer) cancelTimer();
  }

  void finish() {
    if (finished) return;
    finished = true;
    if (cancelTimer) cancelTimer();
    if (child && !child->closed()) child->abandonOutput();
    auto fn = std::move(done);
    fn(std::move(output));
  }

  void collect(std::string_view bytes) {
    if (finished || killed) return;
    const std::size_t room = cap - std::min(cap, output.size());
    output.append(bytes.substr(0, room));
    if (bytes.size() > room) kill();
  }

  void kill() {
    if (killed || finished) return;
    killed = true;
    vm::proc::killTree(*child);
    armGiveUp(grace);
  }

  void armGiveUp(std::chrono::milliseconds after) {
    if (cancelTimer) cancelTimer();
    std::weak_ptr<Probe> weak = shared_from_this();
    cancelTimer = scheduler->after(after, [weak] {
      auto self = weak.lock();
      if (!self || self->finished) return;
      if (self->killed) return self->finish();
      self->kill();
    });
  }

  std::shared_ptr<Scheduler> scheduler;
  Scheduler::Cancel cancelTimer;
  std::size_t cap;
  std::chrono::milliseconds grace;
  Done done;
  std::shared_ptr<vm::proc::Child> child;
  std::string output;
  bool killed = false;
  bool finished = false;
};

// The probe is owned by the caller; the child's callbacks hold it weakly.
std::shared_ptr<Probe> startProbe(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                                  const std::string& path, const std::vector<std::string>& args,
                                  const vm::proc::Env& env, bool readStderr,
                                  std::chrono::milliseconds timeout, std::size_t cap,
                                  std::chrono::milliseconds grace, Probe::Done done) {
  auto probe = std::make_shared<Probe>(std::move(scheduler), cap, grace, std::move(done));
  try {
    vm::proc::SpawnOptions options;
    options.env = env;
    probe->child = vm::proc::spawnCommand(io, path, args, options);
  } catch (...) {
    probe->finish();
    return probe;
  }
  std::weak_ptr<Probe> weak = probe;
  auto collect = [weak](std::string_view bytes) {
    if (auto p = weak.lock()) p->collect(bytes);
  };
  probe->child->onStdout(collect);
  if (readStderr) probe->child->onStderr(collect);
  probe->child->onClose([weak](auto, auto) {
    if (auto p = weak.lock()) p->finish();
  });
  probe->armGiveUp(timeout);
  return probe;
}

}  // namespace

const std::vector<std::string>& cliNames() {
  static const std::vector<std::string> names = {"agy", "claude", "codex", "pi"};
  return names;
}

vm::proc::Env cliSearchEnv(vm::proc::Env env, const std::string& home,
                           vm::proc::Platform platform) {
  if (platform == vm::proc::Platform::win32) return env;
  std::string path;
  auto append = [&path](std::string_view part) {
    if (part.empty()) return;
    if (!path.empty()) path += ':';
    path += part;
  };
  const std::string current = envValue(env, "PATH");
  std::size_t start = 0;
  while (start <= current.size()) {
    const std::size_t end = current.find(':', start);
    append(std::string_view(current).substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const auto& part :
       {home + "/.local/bin", std::string("/usr/local/bin"), std::string("/opt/homebrew/bin"),
        home + "/.npm-global/bin", home + "/.bun/bin"})
    append(part);
  env["PATH"] = path;
  return env;
}

std::string versionFromOutput(std::string_view output) {
  static const std::regex pattern(R"(\d+\.\d+(?:\.\d+)?(?:[-+][A-Za-z0-9_.]+)?)");
  std::smatch match;
  const std::string text = vm::js::toWellFormed(output);
  std::string version = std::regex_search(text, match, pattern) ? match.str(0) : vm::js::trim(text);
  version = vm::js::cutUtf16(version, kMaxVersionChars);
  return version.empty() ? "?" : version;
}

bool isSignedIn(const std::string& name, const vm::proc::Env& env, const std::string& home,
                vm::proc::Platform platform) {
  try {
    if (name == "agy")
      return counts(home + "/.gemini/antigravity-cli/antigravity-oauth-token") ||
             counts(home + "/.gemini/jetski-standalone-oauth-token");
    if (name == "claude")
      return anySet(env, {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) ||
             counts(dirOr(env, "CLAUDE_CONFIG_DIR", home + "/.claude") + "/.credentials.json") ||
             (platform == vm::proc::Platform::darwin && counts(home + "/.claude.json"));
    if (name == "pi") {
      const std::string dir = dirOr(env, "PI_CODING_AGENT_DIR", home + "/.pi/agent");
      return anySet(env, {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                          "OPENROUTER_API_KEY"}) ||
             largerThan(dir + "/auth.json", 2) || counts(dir + "/models.json");
    }
    if (name == "codex")
      return anySet(env, {"OPENAI_API_KEY"}) ||
             counts(dirOr(env, "CODEX_HOME", home + "/.codex") + "/auth.json");
  } catch (...) {
  }
  return false;
}

std::vector<std::string> parseCodexModels(std::string_view output) {
  const std::size_t at = output.find("{\"models\"");
  if (at == std::string_view::npos) return {};
  auto parsed = vm::json::parse(output.substr(at));
  if (!parsed || !parsed->is_object()) return {};
  const Json& models = (*parsed).contains("models") ? (*parsed)["models"] : Json();
  if (!models.is_array()) return {};
  struct Entry {
    double priority;
    std::string slug;
  };
  std::vector<Entry> kept;
  for (const Json& model : models) {
    if (!model.is_object()) continue;
    if (!model.contains("slug") || !model["slug"].is_string()) continue;
    if (!model.contains("visibility") || model["visibility"] != "list") continue;
    double priority = kMissingPriority;
    if (model.contains("priority") && model["priority"].is_number())
      priority = model["priority"].get<double>();
    kept.push_back({priority, model["slug"].get<std::string>()});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
  std::vector<std::string> slugs;
  slugs.reserve(kept.size());
  for (auto& entry : kept) slugs.push_back(std::move(entry.slug));
  return slugs;
}

bool isReportableModelId(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!plain(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [&](char c) { return plain(c) || c == '.' || c == '_' || c == '-'; });
}

std::vector<DetectedCli> detectClis(const DetectOptions& options) {
  const vm::proc::Env env = options.env ? *options.env : vm::proc::currentEnv();
  const std::string home = options.home ? *options.home : vm::files::homeDir();
  const auto platform = options.platform.value_or(vm::proc::currentPlatform());
  const vm::proc::Env searchEnv = cliSearchEnv(env, home, platform);

  std::vector<std::optional<DetectedCli>> slots(cliNames().size());
  boost::asio::io_context io;
  const auto scheduler = makeAsioScheduler(io);
  std::size_t pending = 0;
  std::vector<std::shared_ptr<Probe>> probes;
  for (std::size_t i = 0; i < cliNames().size(); ++i) {
    const std::string& name = cliNames()[i];
    auto path = vm::proc::findOnPath(name, searchEnv, platform);
    if (!path) continue;
    slots[i] = DetectedCli{name, "?", isSignedIn(name, env, home, platform), std::nullopt};
    if (name == "claude") slots[i]->models = std::vector<std::string>{"opus", "sonnet", "haiku"};
    ++pending;
    auto listModels = [&, i, program = *path] {
      if (cliNames()[i] != "codex" || !slots[i]->signedIn) return --pending, void();
      probes.push_back(startProbe(io, scheduler, program, {"debug", "models"}, env, false,
                                  options.modelsTimeout, options.modelsOutputCap, options.killGrace,
                                  [&slots, &pending, i](std::string output) {
                                    std::vector<std::string> models;
                                    for (auto& id : parseCodexModels(output)) {
                                      if (models.size() == kMaxModels) break;
                                      if (isReportableModelId(id)) models.push_back(std::move(id));
                                    }
                                    if (!models.empty()) slots[i]->models = std::move(models);
                                    --pending;
                                  }));
    };
    probes.push_back(startProbe(io, scheduler, *path, {"--version"}, env, true,
                                options.versionTimeout, options.versionOutputCap, options.killGrace,
                                [&slots, i, listModels](std::string output) {
                                  slots[i]->version = versionFromOutput(output);
                                  listModels();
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

void probeCliVersion(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                     const std::string& command, const std::vector<std::string>& leadingArgs,
                     const vm::proc::Env& env, std::chrono::milliseconds timeout,
                     std::function<void(std::string)> done) {
  std::vector<std::string> args = leadingArgs;
  args.push_back("--version");
  // The probe keeps itself alive until it has answered.
  auto holder = std::make_shared<std::shared_ptr<Probe>>();
  auto probe = startProbe(io, std::move(scheduler), command, args, env, true, timeout,
                          DetectOptions{}.versionOutputCap, DetectOptions{}.killGrace,
                          [holder, done = std::move(done)](std::string output) {
                            auto keep = std::move(*holder);
                            done(versionFromOutput(output));
                          });
  if (!probe->finished) *holder = std::move(probe);
}

}  // namespace vm::agents
