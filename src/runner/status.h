#pragma once
// `velmoran-node status`: what this node would offer the office, as eight lines of text.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner/agents/cli_detect.h"
#include "runner/config.h"

namespace vm::runner {

using agents::DetectedCli;

struct StatusFacts {
  std::filesystem::path configPath;
  std::optional<NodeConfig> config;  // nullopt: not paired
  std::string defaultWorkRoot;
  std::vector<DetectedCli> clis;
  std::optional<std::string> chromium;   // path of a Chromium executable
  bool chromiumExact = true;             // the revision playwright-core expects
  std::string chromiumSearch;            // where it was looked for (chromiumSearchPath)
  std::vector<std::string> policyFiles;  // managed browser policy files that exist
  std::optional<std::string> sandboxProblem;  // why bots cannot run here (no sandbox)
};

std::vector<std::string> statusLines(const StatusFacts& facts);

// The Chromium of bot runs, in Playwright's browser cache (path, and whether its revision is the
// expected one).
std::optional<std::pair<std::string, bool>> findBotChromium();
std::optional<std::string> findChromium();
// Managed policy files of Chromium and Chrome, sorted; folders that do not exist give none.
std::vector<std::string> chromiumPolicyFiles(const std::vector<std::string>& folders = {
                                                 "/etc/chromium/policies/managed",
                                                 "/etc/opt/chrome/policies/managed"});

// The sub-command: gathers the facts, prints the lines, returns 0 when paired, else 1.
int runStatus(const std::filesystem::path& configPath, const std::string& home, std::ostream& out);

}  // namespace vm::runner
