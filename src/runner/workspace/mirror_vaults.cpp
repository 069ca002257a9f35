// Vault discovery: the vaults that the notes application's own config files name.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "common/sys/files.h"
#include "common/text/json.h"
#include "runner/workspace/mirror_ops.h"

namespace vm::workspace {
namespace fs = std::filesystem;
namespace {

std::string envOr(const proc::Env& env, const char* name, const std::string& fallback) {
  auto it = env.find(name);
  return it != env.end() && !it->second.empty() ? it->second : fallback;
}

bool isAbsoluteFor(const std::string& path, proc::Platform platform) {
  if (platform != proc::Platform::win32) return !path.empty() && path[0] == '/';
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '/' || path[2] == '\\');
}

// The last component, trailing separators ignored.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> obsidianConfigPaths(const proc::Env& env, proc::Platform platform,
                                             const std::string& home) {
  const fs::path h(home);
  if (platform == proc::Platform::win32) {
    auto it = env.find("APPDATA");
    const fs::path appData = it != env.end() ? fs::path(it->second) : h / "AppData" / "Roaming";
    return {(appData / "obsidian" / "obsidian.json").string()};
  }
  if (platform == proc::Platform::darwin) {
    return {(h / "Library" / "Application Support" / "obsidian" / "obsidian.json").string()};
  }
  const fs::path xdg(envOr(env, "XDG_CONFIG_HOME", (h / ".config").string()));
  return {
      (xdg / "obsidian" / "obsidian.json").string(),
      (h / ".var" / "app" / "md.obsidian.Obsidian" / "config" / "obsidian" / "obsidian.json")
          .string(),
      (h / "snap" / "obsidian" / "current" / ".config" / "obsidian" / "obsidian.json").string()};
}

std::vector<MirrorVault> parseObsidianConfig(std::string_view text) {
  std::vector<MirrorVault> vaults;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return vaults;
  auto it = parsed->find("vaults");
  if (it == parsed->end() || !(it->is_object() || it->is_array())) return vaults;
  for (const auto& value : *it) {
    if (!value.is_object()) continue;
    auto path = json::getString(value, "path");
    if (!path || !isAbsoluteFor(*path, proc::currentPlatform())) continue;
    auto open = value.find("open");
    vaults.push_back({*path, baseName(*path), open != value.end() && *open == true});
  }
  std::vector<std::string> names;
  for (const auto& v : vaults) names.push_back(v.name);
  std::vector<MirrorVault> sorted;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i : collationOrder(names)) {
      if (vaults[i].open == (pass == 0)) sorted.push_back(vaults[i]);
    }
  }
  return sorted;
}

std::vector<MirrorVault> obsidianVaults(const proc::Env& env, const std::string& home) {
  std::vector<MirrorVault> out;
  std::set<std::string> seen;
  for (const auto& place : obsidianConfigPaths(env, proc::currentPlatform(), home)) {
    std::string text;
    try {
      text = files::readFile(place, 16u << 20);
    } catch (...) {
      continue;
    }
    for (auto& vault : parseObsidianConfig(text)) {
      if (seen.count(vault.path) || !isFolder(vault.path)) continue;
      seen.insert(vault.path);
      out.push_back(std::move(vault));
    }
  }
  return out;
}

}  // namespace vm::workspace
