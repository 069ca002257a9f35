#pragma once
// Where the shell's files live on Linux, decided from the environment given (so tests can pass
// their own) rather than read inside.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vm::shell::linux_ui {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup processEnv();

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; nullopt without a home.
std::optional<std::filesystem::path> xdgConfigHome(const EnvLookup& env);

// $VELMORAN_RESOURCE_DIR when set, else the folder of the running executable.
std::optional<std::filesystem::path> resourceFolder(const EnvLookup& env);

}  // namespace vm::shell::linux_ui
