#pragma once
// The `hook` and `deny-hook` sub-commands of velmoran-node, run by the coding-agent CLIs at their
// hook points. They read no runner config, write no log and exit 2 only in the pre phase, to
// refuse a call. A failure of their own (configuration or call unreadable, any error) ends with
// one line on standard error and, in the pre phase, a refusal: a guard that cannot check a call
// never lets it through. After the call (post, notify) they end with 0.
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vm::agents {

// `hook <config file> [pre|post|notify] [payload]`: the tool call on `in` (notify: the payload
// argument); warnings and refusals on `err` under "[hookify:uyarı]" and "[hookify:engel]".
// Returns the exit code (2: refused).
int runHookCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& err);

// `deny-hook`: answers agy's call of a switched-off built-in tool with a deny decision on `out`.
int runDenyHookCommand(std::istream& in, std::ostream& out);

// The process entry for both, on the real standard streams: `args` begins with "hook" or
// "deny-hook". Ignores SIGPIPE; the deny hook ends itself after 4.5 s at the latest.
int hookEntry(const std::vector<std::string>& args);

inline bool isHookSubCommand(std::string_view name) {
  return name == "hook" || name == "deny-hook";
}

}  // namespace vm::agents
