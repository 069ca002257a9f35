// Environment, search-path lookup, platform and output capping: the parts of process handling
// that start nothing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/sys/process.h"
#include "common/text/jstext.h"

extern char** environ;

namespace vm::proc {
namespace {

std::vector<std::string> splitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The value of `name`, treating an empty value as absent (as `env.X || fallback` does).
std::optional<std::string> lookup(const Env& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string unquote(std::string folder) {
  if (!folder.empty() && folder.front() == '"') folder.erase(0, 1);
  if (!folder.empty() && folder.back() == '"') folder.pop_back();
  return folder;
}

std::string joinPath(const std::string& folder, const std::string& file, Platform platform) {
  if (platform != Platform::win32) {
    return (std::filesystem::path(folder) / file).lexically_normal().string();
  }
  std::string out = folder;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  if (!out.empty() && out.back() != '\\') out.push_back('\\');
  return out + file;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Platform currentPlatform() {
#if defined(_WIN32)
  return Platform::win32;
#elif defined(__APPLE__)
  return Platform::darwin;
#else
  return Platform::linux;
#endif
}

namespace {
long long gChildOpenFileLimit = -1;  // set once at start, before any thread
}  // namespace

void initRunnerProcess() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    const rlim_t given = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    // Programs built around select() break above 1024, so children keep the given limit.
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) gChildOpenFileLimit = static_cast<long long>(given);
  }
}

long long childOpenFileLimit() { return gChildOpenFileLimit; }

Env currentEnv() {
  Env env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> takeEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string copy(value);
  ::unsetenv(name);
  return copy;
}

Env scrubChildEnv(Env env) {
  for (auto key : kScrubbedChildEnvKeys) env.erase(std::string(key));
  return env;
}

Env scrubChildEnv() { return scrubChildEnv(currentEnv()); }

std::vector<std::string> pathCandidates(std::string_view name, const Env& env, Platform platform) {
  bool win = platform == Platform::win32;
  std::string pathValue = lookup(env, "PATH").value_or(lookup(env, "Path").value_or(""));
  std::vector<std::string> extensions{""};
  if (win) {
    extensions = splitNonEmpty(lookup(env, "PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';');
    for (auto& ext : extensions) ext = js::toLowerAscii(ext);
  }
  std::vector<std::string> out;
  for (const auto& folder : splitNonEmpty(pathValue, win ? ';' : ':')) {
    for (const auto& ext : extensions) {
      out.push_back(joinPath(unquote(folder), std::string(name) + ext, platform));
    }
  }
  return out;
}

std::optional<std::string> findOnPath(std::string_view name, const Env& env, Platform platform) {
  for (const auto& candidate : pathCandidates(name, env, platform)) {
    if (platform == Platform::win32 ? exists(candidate) : isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> findOnPath(std::string_view name) {
  return findOnPath(name, currentEnv(), currentPlatform());
}

std::string capText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string out = js::toWellFormed(text.substr(0, maxBytes));
  out += "\n… (" + std::to_string(text.size() - maxBytes) + " bayt kırpıldı)";
  return out;
}

}  // namespace vm::proc
