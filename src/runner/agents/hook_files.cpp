#include "runner/agents/hook_files.h"

#include <stdexcept>

// Placeholder bodies; the builders land in the following commits.
namespace vm::agents {
namespace {
[[noreturn]] void notYet() { throw std::logic_error("kanca dosyaları: henüz yok"); }
}  // namespace
const std::vector<std::string>& embeddedProtectedBasenames() { notYet(); }
const std::vector<std::string>& embeddedProtectedSegments() { notYet(); }
std::string buildCliHookScript(const std::optional<NodeRunHooks>&, std::string_view) { notYet(); }
std::string formatHookCommand(std::string_view, std::string_view, vm::proc::Platform) { notYet(); }
std::string hookCommand(std::string_view, std::string_view, vm::proc::Platform) { notYet(); }
std::string denyHookCommand(std::string_view, vm::proc::Platform) { notYet(); }
std::string buildClaudeHookSettings(std::string_view, std::string_view) { notYet(); }
Json buildAgyDazavarEntries(std::string_view, std::string_view) { notYet(); }
std::string buildCodexNotifyConfig(std::string_view, std::string_view) { notYet(); }
std::string runnerExecutablePath() { notYet(); }
}  // namespace vm::agents
