#pragma once
// What a turn hands a coding-agent CLI so the CLI itself holds the agent to the turn's rules:
// the configuration of `velmoran-node hook` and the hook entries that run it. The hook is a
// sub-command of the runner's own executable, so guarding an agent needs nothing installed.
//
//   claude: dazavar-pre.json, dazavar-post.json (0700) and settings.json (0600) in the turn's
//           temporary folder; settings name formatHookCommand(exe, <file>, platform).
//   agy:    office-hookify-pre.json, office-hookify-post.json (0644) in the overlay's
//           .gemini/config; hooks.json names hookCommand(exe, <file>, platform).
//   codex:  dazavar-notify.json (0700) in a velmoran-codex-hook-* folder; passed with
//           `-c buildCodexNotifyConfig(exe, <file>)`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/rules/rules.h"

namespace vm::agents {

inline constexpr const char* kClaudePreHookFile = "dazavar-pre.json";
inline constexpr const char* kClaudePostHookFile = "dazavar-post.json";
inline constexpr const char* kAgyPreHookFile = "office-hookify-pre.json";
inline constexpr const char* kAgyPostHookFile = "office-hookify-post.json";
inline constexpr const char* kCodexNotifyHookFile = "dazavar-notify.json";
inline constexpr int kHookTimeoutSec = 5;

// File names the hook protects in the pre phase, and path pieces.
const std::vector<std::string>& embeddedProtectedBasenames();
const std::vector<std::string>& embeddedProtectedSegments();

// The hook configuration for a turn's rules, compact JSON with `defaultPhase` ("pre", "post" or
// "notify"), `dryRun`, `rules` (the active rules that can apply under the profile, each with id,
// name, event, action, conditions, message), `suppressionSrc`, `protectedBasenames` and
// `protectedSegments`. With `protectedConfigCheck` (agy, whose file tools stay on at approve)
// the pre phase also refuses the device gate's protected configuration paths, so an agent
// cannot rewrite its own hooks or rule files.
std::string buildCliHookScript(const std::optional<rules::NodeRunHooks>& hooks,
                               std::string_view defaultPhase = "pre",
                               bool protectedConfigCheck = false);

// `<exe> hook <config>` for claude's settings: each path quoted (POSIX: single quotes, a single
// quote inside written as '\''; win32: double quotes, a double quote inside written as \").
std::string formatHookCommand(std::string_view execPath, std::string_view configPath,
                              vm::proc::Platform platform);
// `<exe> hook <config>` for agy's hooks.json: each path in double quotes; on POSIX `"`, `$`,
// backquote and backslash inside are escaped with a backslash.
std::string hookCommand(std::string_view execPath, std::string_view configPath,
                        vm::proc::Platform platform);
// `<exe> deny-hook`, quoted as hookCommand.
std::string denyHookCommand(std::string_view execPath, vm::proc::Platform platform);

// claude's settings file: PreToolUse and PostToolUse with matcher ".*", one command each, 5 s.
std::string buildClaudeHookSettings(std::string_view preCommand, std::string_view postCommand);
// agy's `office-dazavar` entry of hooks.json: the same two lists as a JSON value.
Json buildAgyDazavarEntries(std::string_view preCommand, std::string_view postCommand);
// codex's configuration override: notify=["<exe>","hook","<config>"].
std::string buildCodexNotifyConfig(std::string_view execPath, std::string_view configPath);

// This program's own executable (what the hook commands name).
std::string runnerExecutablePath();

}  // namespace vm::agents
