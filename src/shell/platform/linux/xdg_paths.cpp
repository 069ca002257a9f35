#include "shell/platform/linux/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vm::shell::linux_ui {

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> xdgConfigHome(const EnvLookup& env) {
  // The base directory rules ignore a relative value, as if it were unset.
  if (auto configured = env("XDG_CONFIG_HOME"); configured && !configured->empty()) {
    std::filesystem::path path(*configured);
    if (path.is_absolute()) return path;
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config";
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir) / ".config";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resourceFolder(const EnvLookup& env) {
  if (auto configured = env("VELMORAN_RESOURCE_DIR"); configured && !configured->empty()) {
    return std::filesystem::path(*configured);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace vm::shell::linux_ui
