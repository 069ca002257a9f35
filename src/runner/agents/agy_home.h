#pragma once
// agy's isolated overlay home: per agent under the work root, it links the user's own agy data
// (sign-in, conversations) but holds the node's settings, hooks, agent profiles and office tool
// endpoint, so agy runs with the turn's tool limits and rule hooks instead of the user's setup.
// Blocking (writes files).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/process.h"
#include "runner/office/wire_types.h"
#include "runner/rules/rules.h"

namespace vm::agents {

using vm::office::DeviceLevel;

inline constexpr const char* kAgySettings = R"({"enableTelemetry":false})";

struct OfficeEndpoint {
  std::string url;
  std::string token;
};

struct AgyHomeInput {
  std::string workRoot;
  std::string agentId;
  std::string cwd;  // the agent's work folder
  std::string userHome;
  DeviceLevel level = DeviceLevel::Read;
  std::string agentProfile;  // "karar", "is", "is_uzman" or empty
  std::vector<std::string> builtins;
  std::optional<OfficeEndpoint> office;
  std::string execPath;  // the program the hook commands run (this runner)
  vm::proc::Platform platform = vm::proc::currentPlatform();
  // Present when the turn's rules are to guard agy (the value may be empty: default rules).
  std::optional<std::optional<rules::NodeRunHooks>> hooks;
};

struct AgyHome {
  std::string home;
  std::string gemini;
  std::optional<std::string> mcpConfig;
};

std::string agyOverlayHome(const std::string& workRoot, const std::string& agentId);

// Built-in agy tools denied by default (a name may be a pattern).
const std::vector<std::string>& agyBaseDeny();

// Throws when a folder or file cannot be written; entries of the user's home that cannot be
// linked are left out.
AgyHome prepareAgyHome(const AgyHomeInput& input);

std::string agentProfileText(const std::string& profile, const std::vector<std::string>& groups,
                             const std::string& cwd, DeviceLevel level);

// The hooks.json text: the deny gate for every switched-off built-in tool and, with rule hooks,
// their pre and post commands.
std::string hooksFor(const std::vector<std::string>& groups, bool isUzman, DeviceLevel level,
                     const std::string& denyCommand,
                     const std::optional<std::pair<std::string, std::string>>& dazavar);

// A link at `link` to `target` unless something (even a dangling link) is there already.
void linkEntry(const std::string& target, const std::string& link, bool isFolder,
               vm::proc::Platform platform);

// Replaces `path` with a new file of exactly `mode` by rename, so a link planted at `path` is
// replaced, never written through.
void replaceFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace vm::agents
