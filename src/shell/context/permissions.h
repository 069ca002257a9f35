#pragma once
// Which window may call which command from which origin. The table is fixed at build time;
// a command that is not in it is refused for everyone.
#include <string>
#include <string_view>
#include <vector>

namespace vm::shell::context {

// The fourteen shell commands, in the order of the application's default set.
const std::vector<std::string>& appCommands();

// "allow-" + the command with "_" written "-".
std::string permissionId(std::string_view command);

struct Grant {
  std::string window;
  bool local = false;         // pages served from the shell's own origin
  std::string remotePattern;  // non-empty: "<https origin>/*"
};

struct Capability {
  std::string id;
  std::vector<std::string> windows;
  bool local = false;
  std::vector<std::string> remotePatterns;
  std::vector<std::string> commands;  // what its permissions allow
};

// local-app, remote-panel, overlay-events.
std::vector<Capability> capabilities(std::string_view serviceAddress);

class PermissionTable {
 public:
  PermissionTable(std::string ownOrigin, std::string_view serviceAddress);

  // Whether `command`, invoked by a page at `pageUrl` in window `window`, may run.
  bool allows(std::string_view window, std::string_view pageUrl, std::string_view command) const;
  // True when the page is one of the shell's own (served from its origin).
  bool isLocal(std::string_view pageUrl) const;

  const std::vector<Grant>& grantsFor(std::string_view command) const;

 private:
  bool matches(const Grant& grant, std::string_view window, std::string_view pageUrl) const;

  std::string ownOrigin_;
  std::vector<std::pair<std::string, std::vector<Grant>>> table_;
};

// Whether `url` lies under `pattern` ("<origin>/*"): same scheme, host and port.
bool matchesRemotePattern(std::string_view pattern, std::string_view url);

}  // namespace vm::shell::context
