#include "runner/config.h"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/sys/files.h"

namespace vm::runner {

namespace fs = std::filesystem;

namespace {

// A config file is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string textField(const Json& doc, std::string_view key) {
  return vm::json::getString(doc, key).value_or("");
}

}  // namespace

EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

fs::path configDir(const EnvLookup& env, const std::string& home) {
  if (auto xdg = nonEmpty(env("XDG_CONFIG_HOME"))) return fs::path(*xdg) / "velmoran";
  return fs::path(home) / ".config" / "velmoran";
}

fs::path configFile(const EnvLookup& env, const std::string& home) {
  if (auto explicitPath = nonEmpty(env("VELMORAN_NODE_CONFIG"))) return fs::path(*explicitPath);
  return configDir(env, home) / "node.json";
}

fs::path defaultWorkRoot(const std::string& home) { return fs::path(home) / "velmoran" / "work"; }

std::string NodeConfig::panelUrl() const { return textField(doc, "panelUrl"); }
std::string NodeConfig::deviceId() const { return textField(doc, "deviceId"); }
std::string NodeConfig::token() const { return textField(doc, "token"); }

bool NodeConfig::allowTerminal() const {
  auto it = doc.find("allowTerminal");
  if (it == doc.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_number()) {
    const double value = it->get<double>();
    return value != 0 && !std::isnan(value);
  }
  return false;
}

std::optional<std::string> NodeConfig::workRoot() const {
  return vm::json::getString(doc, "workRoot");
}
std::optional<std::string> NodeConfig::cardsDir() const {
  return vm::json::getString(doc, "cardsDir");
}

Json NodeConfig::maxTurns() const {
  auto it = doc.find("maxTurns");
  return it == doc.end() ? Json(nullptr) : *it;
}

std::optional<NodeConfig> loadConfig(const fs::path& path) {
  try {
    const std::string text = vm::files::readFile(path, kMaxConfigBytes);
    auto doc = vm::json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    NodeConfig config{std::move(*doc)};
    if (config.panelUrl().empty() || config.deviceId().empty() || config.token().empty())
      return std::nullopt;
    return config;
  } catch (...) {
    return std::nullopt;
  }
}

void saveConfig(const Json& doc, const fs::path& path) {
  vm::files::removeStaleTemporaries(path, vm::files::TemporaryForms::WriterOrPidOnly);
  vm::files::AtomicWriteOptions options;
  options.mode = 0600;
  options.exactMode = true;
  options.folderMode = 0700;
  vm::files::atomicWriteFile(path, vm::json::dump(doc, 2) + "\n", options);
}

std::string resolveAgainstCwd(std::string_view path) {
  std::error_code ec;
  fs::path absolute =
      path.empty() ? fs::current_path(ec) : fs::absolute(fs::path(std::string(path)), ec);
  if (ec) absolute = fs::path(std::string(path));
  fs::path normal = absolute.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace vm::runner
