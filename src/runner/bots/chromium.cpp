#include "runner/bots/chromium.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "common/sys/files.h"
#include "common/text/json.h"

namespace vm::bots {
namespace {

namespace fs = std::filesystem;

std::string env(const vm::proc::Env& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

bool isFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<std::string> candidates(vm::proc::Platform platform) {
  using P = vm::proc::Platform;
  if (platform == P::win32) return {"chrome-win64/chrome.exe", "chrome-win/chrome.exe"};
  if (platform == P::darwin) {
    return {
        "chrome-mac-arm64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
        "chrome-mac-x64/Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
        "chrome-mac/Chromium.app/Contents/MacOS/Chromium"};
  }
  return {"chrome-linux64/chrome", "chrome-linux/chrome"};
}

}  // namespace

std::string defaultBrowsersPath(const vm::proc::Env& vars, vm::proc::Platform platform,
                                const std::string& home) {
  const std::string given = env(vars, "PLAYWRIGHT_BROWSERS_PATH");
  if (!given.empty() && given != "0") return given;
  using P = vm::proc::Platform;
  if (platform == P::win32) {
    const std::string local = env(vars, "LOCALAPPDATA");
    return ((local.empty() ? fs::path(home) / "AppData" / "Local" : fs::path(local)) /
            "ms-playwright")
        .string();
  }
  if (platform == P::darwin) return (fs::path(home) / "Library/Caches/ms-playwright").string();
  const std::string cache = env(vars, "XDG_CACHE_HOME");
  return ((cache.empty() ? fs::path(home) / ".cache" : fs::path(cache)) / "ms-playwright").string();
}

std::optional<std::string> playwrightCoreDir(const std::string& from) {
  std::error_code ec;
  fs::path folder = fs::absolute(from, ec);
  if (ec) return std::nullopt;
  while (true) {
    if (folder.filename() != "node_modules") {
      const fs::path candidate = folder / "node_modules" / "playwright-core";
      if (isFile(candidate / "package.json")) return candidate.string();
    }
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
}

std::optional<std::string> expectedRevision(const std::optional<std::string>& playwrightDir) {
  if (!playwrightDir) return std::nullopt;
  std::string text;
  try {
    text = vm::files::readFile(fs::path(*playwrightDir) / "browsers.json");
  } catch (const vm::files::ReadError&) {
    return std::nullopt;  // no pinned revision known: any installed one is taken
  }
  auto doc = vm::json::parse(text);
  if (!doc || !doc->is_object() || !(*doc)["browsers"].is_array()) return std::nullopt;
  for (const auto& entry : (*doc)["browsers"]) {
    if (vm::json::getString(entry, "name") != "chromium") continue;
    if (auto revision = vm::json::getString(entry, "revision")) return revision;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<FoundChromium> findChromium(const std::string& browsersPath,
                                          const std::optional<std::string>& playwrightDir,
                                          vm::proc::Platform platform) {
  try {
    const auto expected = expectedRevision(playwrightDir);
    std::vector<std::pair<unsigned long long, std::string>> present;
    std::error_code ec;
    for (fs::directory_iterator it(browsersPath, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      constexpr std::string_view kPrefix = "chromium-";
      if (name.rfind(kPrefix, 0) != 0 || name.size() == kPrefix.size() || name.size() > 27)
        continue;
      const std::string digits = name.substr(kPrefix.size());
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      present.emplace_back(std::stoull(digits), digits);
    }
    std::sort(present.begin(), present.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> order;
    for (const auto& [_, digits] : present) order.push_back(digits);
    if (expected) {
      auto it = std::find(order.begin(), order.end(), *expected);
      if (it != order.end()) std::rotate(order.begin(), it, it + 1);
    }
    for (const auto& revision : order) {
      for (const auto& candidate : candidates(platform)) {
        const fs::path path = fs::path(browsersPath) / ("chromium-" + revision) / candidate;
        if (isFile(path)) {
          return FoundChromium{path.string(), expected == revision ? "exact" : "fallback"};
        }
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::string chromiumSearchPath(const std::string& browsersPath,
                               const std::optional<std::string>& playwrightDir) {
  const auto revision = expectedRevision(playwrightDir);
  return (fs::path(browsersPath) / ("chromium-" + revision.value_or("<revizyon>")) /
          candidates(vm::proc::Platform::linux).front())
      .string();
}

std::string chromiumMissingText(const std::string& searchPath) {
  return "Chromium kurulu değil (bot çalışmaz; aranan: " + searchPath +
         "; kurulum: npx playwright-core install chromium, ya da Debian'ın chromium paketini "
         "oraya scripts/install bağlar)";
}

std::vector<std::string> chromiumPolicyFiles(vm::proc::Platform platform,
                                             const std::vector<std::string>& files) {
  std::vector<std::string> found;
  if (platform != vm::proc::Platform::linux) return found;
  for (const auto& file : files) {
    std::error_code ec;
    if (fs::exists(file, ec) && !ec) found.push_back(file);
  }
  return found;
}

std::optional<std::string> policyNoteOnce(vm::proc::Platform platform,
                                          const std::vector<std::string>& files) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return std::nullopt;
  if (!files.empty()) {
    Json list = Json::array();
    for (const auto& file : files) list.push_back(file);
    return vm::json::dump(Json{{"msg", "bot tarayici ilke katmani etkin"}, {"files", list}});
  }
  if (platform != vm::proc::Platform::linux) return std::nullopt;
  return vm::json::dump(
      Json{{"msg", "bot tarayici ilke katmani yok"},
           {"hint",
            "ilke dosyasi istege bagli (/etc/chromium/policies/managed/velmoran-bots.json); "
            "suzgec ve vekil katmanlari yine etkin"}});
}

}  // namespace vm::bots
