#include "runner/extension/extension_slots.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/sys/files.h"
#include "common/text/jstext.h"

namespace vm::extension {
namespace {

namespace fs = std::filesystem;

std::string errnoName(int e) {
  switch (e) {
    case ENOENT:
      return "ENOENT";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case ELOOP:
      return "ELOOP";
    case ENAMETOOLONG:
      return "ENAMETOOLONG";
    default:
      return "EIO";
  }
}

[[noreturn]] void throwFsError(int e, const char* op, const std::string& path) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  throw std::runtime_error(errnoName(e) + ": " + text + ", " + op + " '" + path + "'");
}

// Absolute against the working folder, "." and ".." resolved, no trailing separator; links stay.
std::string absoluteDir(const std::string& dir) {
  std::string normal = fs::absolute(fs::path(dir)).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Node's readFileSync texts for a failed open or read.
std::string readFile(const std::string& path) {
  try {
    return files::readFile(path);
  } catch (const files::ReadError& e) {
    throwFsError(e.code().value(), e.step().c_str(), path);
  }
}

// String(value) as JavaScript prints it, for the refusal text.
std::string jsString(const Json* value, bool inArray = false) {
  if (!value) return inArray ? "" : "undefined";
  if (value->is_null()) return inArray ? "" : "null";
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  if (value->is_number()) return js::numberToString(value->get<double>());
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value->size(); ++i)
      out += (i ? "," : "") + jsString(&(*value)[i], true);
    return out;
  }
  return "[object Object]";
}

std::string trimmedTextOr(const Json& manifest, const char* key, const std::string& fallback) {
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return fallback;
  std::string value = js::trim(it->get<std::string>());
  return value.empty() ? fallback : value;
}

void gatherTexts(const Json& manifest, const char* key, std::vector<std::string>& out) {
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_array()) return;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
}

}  // namespace

const std::vector<std::string>& defaultDeniedPermissions() {
  static const std::vector<std::string> denied{"<all_urls>", "debugger", "nativeMessaging"};
  return denied;
}

Json toJson(const ExtensionSlot& slot) {
  return Json{{"id", slot.id},
              {"dir", slot.dir},
              {"name", slot.name},
              {"version", slot.version},
              {"manifestVersion", slot.manifestVersion},
              {"permissions", slot.permissions}};
}

ExtensionSlot validateExtensionSlot(const std::string& id, const std::string& dir,
                                    const std::optional<std::vector<std::string>>& denied) {
  const std::string folder = absoluteDir(dir);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throwFsError(errno, "stat", folder);
  const std::string manifestPath = folder == "/" ? "/manifest.json" : folder + "/manifest.json";
  const std::string text = js::toWellFormed(readFile(manifestPath));
  std::string error;
  auto manifest = json::parse(text, error);
  if (!manifest)
    throw std::runtime_error(error.empty() ? "manifest.json geçerli JSON değil" : error);
  if (manifest->is_null()) throw std::runtime_error("manifest.json boş (null): " + manifestPath);

  const Json* version = nullptr;
  if (manifest->is_object()) {
    auto it = manifest->find("manifest_version");
    if (it != manifest->end()) version = &*it;
  }
  const bool supported = version && version->is_number() &&
                         (version->get<double>() == 2 || version->get<double>() == 3);
  if (!supported)
    throw std::runtime_error("Desteklenmeyen manifest_version (" + jsString(version) +
                             "): " + manifestPath);

  ExtensionSlot slot;
  slot.id = id;
  slot.dir = folder;
  slot.name = trimmedTextOr(*manifest, "name", id);
  slot.version = trimmedTextOr(*manifest, "version", "0.0.0");
  slot.manifestVersion = static_cast<int>(version->get<double>());
  gatherTexts(*manifest, "permissions", slot.permissions);
  gatherTexts(*manifest, "host_permissions", slot.permissions);

  const auto& deniedSet = denied ? *denied : defaultDeniedPermissions();
  for (const auto& perm : slot.permissions)
    for (const auto& d : deniedSet)
      if (perm == d) throw std::runtime_error("Eklenti izni engellendi (" + id + "): " + perm);
  return slot;
}

void ExtensionSlotRegistry::registerSlot(ExtensionSlot slot) {
  for (auto& existing : slots_) {
    if (existing.id == slot.id) {
      existing = std::move(slot);
      return;
    }
  }
  slots_.push_back(std::move(slot));
}

std::vector<std::string> ExtensionSlotRegistry::chromiumArgs() const {
  if (slots_.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < slots_.size(); ++i) joined += (i ? "," : "") + slots_[i].dir;
  return {"--disable-extensions-except=" + joined, "--load-extension=" + joined};
}

}  // namespace vm::extension
