#pragma once
// The `hook` and `deny-hook` sub-commands of velmoran-node, run by the coding-agent CLIs at their
// hook points. They read no runner config, write no log and never exit 2 except to refuse a call
// in the pre phase; every failure of their own ends with 0 after one line on standard error.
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
