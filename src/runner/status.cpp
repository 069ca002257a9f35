#include "runner/status.h"

#include <algorithm>

#include "common/sys/process.h"
#include "common/text/jstext.h"
#include "runner/bots/bot_engine.h"
#include "runner/bots/chromium.h"
#include "runner/bots/sandbox.h"

namespace vm::runner {

namespace fs = std::filesystem;

namespace {

// The stored value as a template string would print it.
std::string storedText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return vm::js::numberToString(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return vm::json::dump(value);
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string pairedLine(const std::optional<NodeConfig>& config) {
  if (!config) return "Eşli değil (velmoran-node pair --url … --code …)";
  return "Eşli: " + config->panelUrl() + " · cihaz " + config->deviceId();
}

std::string workRootText(const StatusFacts& facts) {
  if (facts.config) {
    auto it = facts.config->doc.find("workRoot");
    if (it != facts.config->doc.end() && !it->is_null()) return storedText(*it);
  }
  return facts.defaultWorkRoot;
}

std::string maxTurnsText(const StatusFacts& facts) {
  if (facts.config) {
    const Json value = facts.config->maxTurns();
    if (!value.is_null()) return storedText(value);
  }
  return "2";
}

std::string cliText(const std::vector<DetectedCli>& clis) {
  if (clis.empty()) return "hiçbiri bulunamadı (agy, claude, codex PATH’te değil)";
  std::vector<std::string> lines;
  for (const auto& cli : clis) lines.push_back(agents::cliLine(cli));
  return joined(lines, ", ");
}

}  // namespace

std::vector<std::string> statusLines(const StatusFacts& facts) {
  const bool terminal = facts.config && facts.config->allowTerminal();
  return {
      "Ayar dosyası: " + facts.configPath.string(),
      pairedLine(facts.config),
      "Çalışma kökü: " + workRootText(facts),
      "Eşzamanlı tur: " + maxTurnsText(facts),
      std::string("Terminal: ") +
          (terminal ? "izinli (panelden kabuk açılabilir)"
                    : "kapalı (run --allow-terminal ya da ayar dosyasında allowTerminal: true)"),
      "CLI'ler: " + cliText(facts.clis),
      "Botlar: " + (facts.sandboxProblem ? "çalışmaz · " + *facts.sandboxProblem
                    : facts.chromium
                        ? std::string("Chromium ") +
                              (facts.chromiumExact ? "hazır" : "hazır (farklı revizyon)") + " · " +
                              *facts.chromium
                        : vm::bots::chromiumMissingText(facts.chromiumSearch)),
      "Bot tarayıcı ilkesi: " + (facts.policyFiles.empty()
                                     ? std::string("yok (isteğe bağlı: "
                                                   "/etc/chromium/policies/managed/"
                                                   "velmoran-bots.json; süzgeç ve vekil yine "
                                                   "etkin)")
                                     : "etkin (" + joined(facts.policyFiles, ", ") + ")"),
  };
}

std::optional<std::pair<std::string, bool>> findBotChromium() {
  const auto env = vm::proc::currentEnv();
  auto home = env.find("HOME");
  const auto paths = vm::bots::defaultBotPaths(env, home == env.end() ? "" : home->second);
  auto found =
      vm::bots::findChromium(paths.browsersPath, paths.playwrightDir, vm::proc::currentPlatform());
  if (!found) return std::nullopt;
  return std::make_pair(found->executablePath, found->match == "exact");
}

std::optional<std::string> findChromium() {
  auto found = findBotChromium();
  return found ? std::optional<std::string>(found->first) : std::nullopt;
}

std::vector<std::string> chromiumPolicyFiles(const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json" && it->is_regular_file(ec))
        found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

int runStatus(const fs::path& configPath, const std::string& home, std::ostream& out) {
  StatusFacts facts;
  facts.configPath = configPath;
  facts.config = loadConfig(configPath);
  facts.defaultWorkRoot = defaultWorkRoot(home).string();
  agents::DetectOptions detect;
  detect.home = home;
  facts.clis = agents::detectClis(detect);
  if (auto found = findBotChromium()) {
    facts.chromium = found->first;
    facts.chromiumExact = found->second;
  } else {
    const auto env = vm::proc::currentEnv();
    const auto paths = vm::bots::defaultBotPaths(env, home);
    facts.chromiumSearch = vm::bots::chromiumSearchPath(paths.browsersPath, paths.playwrightDir);
  }
  facts.policyFiles = vm::bots::chromiumPolicyFiles(vm::proc::currentPlatform());
  facts.sandboxProblem = vm::bots::sandboxProblem();

  const auto lines = statusLines(facts);
  out << joined(lines, "\n") << "\n";
  out.flush();
  return facts.config ? 0 : 1;
}

}  // namespace vm::runner
