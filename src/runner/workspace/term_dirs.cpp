// Start-folder suggestions. The clone search is bounded by depth, a folder budget and a clone
// count, and never enters links, dot folders, package caches or build output.
#include "runner/workspace/term_dirs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "common/sys/files.h"
#include "common/text/jstext.h"

namespace vm::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 13> kSkipDirs = {"node_modules",
                                                        "AppData",
                                                        "Library",
                                                        "Application Data",
                                                        "Program Files",
                                                        "Program Files (x86)",
                                                        "Windows",
                                                        "snap",
                                                        "go",
                                                        "vendor",
                                                        "target",
                                                        "dist",
                                                        "build"};

constexpr std::size_t kMaxAgentDirs = 50;
// A git config is a few hundred bytes; anything far larger is not one worth reading whole.
constexpr std::size_t kMaxConfigBytes = 1u << 20;

struct Entry {
  std::string name;
  bool dir = false;  // a folder itself, not a link to one
};

// The entries of a folder sorted bytewise by name, as the office's own listing gives them;
// nullopt when the folder cannot be listed.
std::optional<std::vector<Entry>> listDir(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), false};
    if (e->d_type == DT_DIR) {
      entry.dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.dir = ::lstat((folder + "/" + entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string absoluteOf(const std::string& path) {
  std::string out = fs::absolute(path).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// Skips the white space of the pattern class \s; the text is well-formed UTF-8.
std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + n > text.size()) break;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    if (!vm::js::isJsWhitespace(cp)) break;
    i += n;
  }
  return i;
}

bool isClone(const std::string& folder, const std::string& wanted) {
  std::string text;
  try {
    text = vm::js::toWellFormed(vm::files::readFile(folder + "/.git/config", kMaxConfigBytes));
  } catch (...) {
    return false;
  }
  return !text.empty() && configPointsAt(text, wanted);
}

}  // namespace

bool isSkippedDir(std::string_view name) {
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

bool configPointsAt(std::string_view configText, std::string_view repo) {
  const std::string wanted = vm::js::toLowerAscii(repo);
  std::size_t start = 0;
  while (start <= configText.size()) {
    std::size_t end = configText.find('\n', start);
    if (end == std::string_view::npos) end = configText.size();
    std::string_view line = configText.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t i = skipSpace(line, 0);
    if (line.substr(i, 3) != "url") continue;
    i = skipSpace(line, i + 3);
    if (i >= line.size() || line[i] != '=') continue;
    std::string value = vm::js::toLowerAscii(vm::js::trim(line.substr(i + 1)));
    if (value.ends_with(".git")) value.resize(value.size() - 4);
    while (value.ends_with('/')) value.pop_back();
    if (value.ends_with("/" + wanted) || value.ends_with(":" + wanted)) return true;
    if (end == configText.size()) break;
  }
  return false;
}

std::vector<std::string> findRepoClones(std::string_view repo,
                                        const std::vector<std::string>& roots,
                                        const CloneSearchLimits& limits) {
  const std::string wanted = vm::js::toLowerAscii(repo);
  std::vector<std::string> clones;
  std::vector<std::string> level;
  for (const auto& root : roots) level.push_back(absoluteOf(root));
  std::set<std::string> seen;
  std::size_t budget = limits.budget;
  for (int depth = 0; depth <= limits.depth && !level.empty() && clones.size() < limits.clones;
       ++depth) {
    std::vector<std::string> next;
    for (const auto& folder : level) {
      if (budget == 0 || clones.size() >= limits.clones) break;
      --budget;
      if (!seen.insert(folder).second) continue;
      auto entries = listDir(folder);
      if (!entries) continue;
      bool repository = std::any_of(entries->begin(), entries->end(),
                                    [](const Entry& e) { return e.name == ".git"; });
      if (repository) {
        if (isClone(folder, wanted)) clones.push_back(folder);
        continue;  // nothing below a repository is searched
      }
      for (const auto& e : *entries) {
        if (e.dir && !e.name.starts_with('.') && !isSkippedDir(e.name)) {
          next.push_back(joinPath(folder, e.name));
        }
      }
    }
    if (budget == 0) break;
    level = std::move(next);
  }
  return clones;
}

std::vector<DirSuggestion> dirSuggestions(const std::optional<std::string>& repo,
                                          const std::optional<std::string>& workRoot,
                                          const std::string& home) {
  std::vector<DirSuggestion> list;
  if (repo) {
    std::vector<std::string> roots;
    if (workRoot) roots.push_back(*workRoot);
    roots.push_back(home);
    for (auto& clone : findRepoClones(*repo, roots)) {
      list.push_back({clone, *repo + " \u00b7 " + clone, "repo"});
    }
  }
  list.push_back({home, "Ev klasörü (" + home + ")", "home"});
  if (workRoot && isDir(*workRoot)) {
    list.push_back({*workRoot, "Ajan çalışma kökü (" + *workRoot + ")", "work"});
    std::size_t added = 0;
    for (const auto& e : listDir(*workRoot).value_or(std::vector<Entry>{})) {
      if (added == kMaxAgentDirs) break;
      if (!e.dir || e.name.starts_with('.')) continue;
      list.push_back({joinPath(*workRoot, e.name), "Ajan: " + e.name, "agent"});
      ++added;
    }
  }
  return list;
}

Json toJson(const std::vector<DirSuggestion>& list) {
  Json out = Json::array();
  for (const auto& s : list) {
    out.push_back(Json{{"path", s.path}, {"label", s.label}, {"kind", s.kind}});
  }
  return out;
}

}  // namespace vm::workspace
