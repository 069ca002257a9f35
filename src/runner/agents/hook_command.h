#pragma once
// The `hook` and `deny-hook` sub-commands of velmoran-node, run by the coding-agent CLIs at their
// hook points. They read no runner config, write no log and never exit 2 except to refuse a call
// in the pre phase; every failure of their own ends with 0 after one line on standard error.
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace vm::agents {

// `hook <config file> [pre|post|notify] [payload]`: the tool call on `in` (notify: the payload
// argument); warnings and refusals on `err` under "[hookify:uyarı]" and "[hookify:engel]".
// Returns the exit code (2: refused).
int runHookCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& err);

// `deny-hook`: answers agy's call of a switched-off built-in tool with a deny decision on `out`.
int runDenyHookCommand(std::istream& in, std::ostream& out);

}  // namespace vm::agents
