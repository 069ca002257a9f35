#include "runner/agents/hook_command.h"

// Placeholder bodies; the sub-commands land in the following commits.
namespace vm::agents {
int runHookCommand(const std::vector<std::string>&, std::istream&, std::ostream&) { return 0; }
int runDenyHookCommand(std::istream&, std::ostream&) { return 0; }
}  // namespace vm::agents
