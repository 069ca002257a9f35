#include "runner/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/files.h"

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

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write " + path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void syncFolder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void makePrivateParents(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), dir);
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) makePrivateParents(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir " + dir.string());
}

// O_EXCL with O_NOFOLLOW after the unlink refuses anything planted between the two steps.
void writeFreshPrivateFile(const fs::path& path, std::string_view data, bool sync) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("unlink " + path.string());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("open " + path.string());
  try {
    // umask may have taken bits away, never added any; make the mode exact.
    if (::fchmod(fd, 0600) != 0) throwErrno("chmod " + path.string());
    writeAll(fd, data, path);
    if (sync && ::fsync(fd) != 0) throwErrno("fsync " + path.string());
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) throwErrno("close " + path.string());
}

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
  const fs::path dir = path.parent_path();
  makePrivateParents(dir);
  vm::files::removeStaleTemporaries(path);
  fs::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  const std::string text = vm::json::dump(doc, 2) + "\n";
  try {
    writeFreshPrivateFile(tmp, text, true);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throwErrno("rename " + path.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  syncFolder(dir);
  ::chmod(path.c_str(), 0600);  // the temp file was 0600 already; a failure here changes nothing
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
