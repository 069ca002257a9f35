#include "runner/agents/hook_files.h"

#include <unistd.h>

#include <filesystem>

namespace vm::agents {

const std::vector<std::string>& embeddedProtectedBasenames() {
  static const std::vector<std::string> v = {
      ".env",
      ".env.local",
      ".env.production",
      ".env.development",
      ".npmrc",
      ".netrc",
      "tsconfig.json",
      "biome.json",
      "biome.jsonc",
      ".eslintrc",
      ".eslintrc.js",
      ".eslintrc.cjs",
      ".eslintrc.json",
      ".eslintrc.yml",
      ".eslintrc.yaml",
      "eslint.config.js",
      "eslint.config.mjs",
      "eslint.config.cjs",
      "eslint.config.ts",
      ".prettierrc",
      ".prettierrc.json",
      ".stylelintrc",
      "ruff.toml",
      ".flake8",
  };
  return v;
}

const std::vector<std::string>& embeddedProtectedSegments() {
  static const std::vector<std::string> v = {"/.ssh/", "/.aws/", "/.git/hooks/", "/.git/config"};
  return v;
}

std::string buildCliHookScript(const std::optional<rules::NodeRunHooks>& hooks,
                               std::string_view defaultPhase, bool protectedConfigCheck) {
  const std::string profile = hooks ? hooks->profile : "standard";
  const int rank = rules::hookProfileRank(profile);
  Json rules = Json::array();
  for (const auto& rule : rules::effectiveNodeHookRules(hooks)) {
    if (!rule.enabled || rules::hookProfileRank(rule.minProfile) > rank) continue;
    bool usable = true;
    for (const auto& c : rule.conditions) {
      if (c.op == "regex_match" && rules::testNodeRegexSandboxed(c.pattern, "").error)
        usable = false;
    }
    if (!usable) continue;
    Json conditions = Json::array();
    for (const auto& c : rule.conditions) {
      conditions.push_back({{"field", c.field}, {"operator", c.op}, {"pattern", c.pattern}});
    }
    rules.push_back({{"id", rule.id},
                     {"name", rule.name},
                     {"event", rule.event},
                     {"action", rule.action},
                     {"conditions", std::move(conditions)},
                     {"message", rule.message}});
  }
  Json config = Json::object();
  config["defaultPhase"] = defaultPhase.empty() ? std::string("pre") : std::string(defaultPhase);
  config["dryRun"] = hooks ? hooks->dryRun : false;
  config["rules"] = std::move(rules);
  config["suppressionSrc"] = rules::kSuppressionDirectiveSource;
  config["protectedBasenames"] = embeddedProtectedBasenames();
  config["protectedSegments"] = embeddedProtectedSegments();
  if (protectedConfigCheck) config["protectedConfig"] = true;
  return json::dump(config);
}

namespace {

std::string posixSingleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string windowsDoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Inside double quotes a POSIX shell still expands these four; escaped, the path stays literal.
std::string posixDoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string agyQuoted(std::string_view text, vm::proc::Platform platform) {
  return platform == vm::proc::Platform::win32 ? "\"" + std::string(text) + "\""
                                               : posixDoubleQuoted(text);
}

}  // namespace

std::string formatHookCommand(std::string_view execPath, std::string_view configPath,
                              vm::proc::Platform platform) {
  if (platform == vm::proc::Platform::win32) {
    return windowsDoubleQuoted(execPath) + " hook " + windowsDoubleQuoted(configPath);
  }
  return posixSingleQuoted(execPath) + " hook " + posixSingleQuoted(configPath);
}

std::string hookCommand(std::string_view execPath, std::string_view configPath,
                        vm::proc::Platform platform) {
  return agyQuoted(execPath, platform) + " hook " + agyQuoted(configPath, platform);
}

std::string denyHookCommand(std::string_view execPath, vm::proc::Platform platform) {
  return agyQuoted(execPath, platform) + " deny-hook";
}

namespace {

Json hookList(std::string_view command) {
  Json item = {
      {"type", "command"}, {"command", std::string(command)}, {"timeout", kHookTimeoutSec}};
  return Json::array({Json{{"matcher", ".*"}, {"hooks", Json::array({item})}}});
}

}  // namespace

Json buildAgyDazavarEntries(std::string_view preCommand, std::string_view postCommand) {
  return Json{{"PreToolUse", hookList(preCommand)}, {"PostToolUse", hookList(postCommand)}};
}

std::string buildClaudeHookSettings(std::string_view preCommand, std::string_view postCommand) {
  return json::dump(Json{{"hooks", buildAgyDazavarEntries(preCommand, postCommand)}});
}

std::string buildCodexNotifyConfig(std::string_view execPath, std::string_view configPath) {
  return "notify=" +
         json::dump(Json::array({std::string(execPath), "hook", std::string(configPath)}));
}

std::string runnerExecutablePath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

}  // namespace vm::agents
