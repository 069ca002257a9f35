#pragma once
// The runner config file (`NodeConfig`): the office panel, the device's id and token, and the
// node's local settings. The desktop shell writes it before each start; headless pairing writes
// it too. Keys this runner does not know are kept as they are, in their order.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/json.h"

namespace vm::runner {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup processEnv();

// `$XDG_CONFIG_HOME/velmoran` (`<home>/.config/velmoran` when unset or empty).
std::filesystem::path configDir(const EnvLookup& env, const std::string& home);
// `$VELMORAN_NODE_CONFIG` when set and non-empty, else `node.json` in configDir.
std::filesystem::path configFile(const EnvLookup& env, const std::string& home);
// `<home>/velmoran/work`.
std::filesystem::path defaultWorkRoot(const std::string& home);

// A paired config: the whole JSON object as stored, with typed views of the fields the runner
// reads.
struct NodeConfig {
  Json doc = Json::object();

  std::string panelUrl() const;
  std::string deviceId() const;
  std::string token() const;
  // true, a non-empty text or a non-zero number allow terminals.
  bool allowTerminal() const;
  // The stored text; nullopt when absent, null or not a text.
  std::optional<std::string> workRoot() const;
  std::optional<std::string> cardsDir() const;
  // The stored value; null when absent.
  Json maxTurns() const;
};

// Every folder-level or file-level problem means "not paired": missing, unreadable or empty
// file, not JSON, not an object, or a missing/empty `panelUrl`, `deviceId` or `token`. Never
// throws.
std::optional<NodeConfig> loadConfig(const std::filesystem::path& path);

// Writes the object indented by two blanks plus a line break through files::atomicWriteFile:
// missing folders created 0700, the new file 0600 whatever the umask, flushed to disk and renamed
// over the old one. Throws std::system_error; the temporary file does not stay behind.
void saveConfig(const Json& doc, const std::filesystem::path& path);

// Path text of a folder or file as Node's path.resolve gives it: absolute against the current
// folder, normalised, without a trailing separator.
std::string resolveAgainstCwd(std::string_view path);

}  // namespace vm::runner
