#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/exec_error.h"
#include "common/files.h"
#include "common/jstext.h"
#include "runner/device/actions_impl.h"
#include "runner/device/classify.h"
#include "runner/device/device_action.h"

namespace vm::device::detail {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void failErrno(const char* operation, const std::string& path, int err) {
  throw ExecError(std::string(operation) + " " + path + ": " + std::strerror(err));
}

std::string errnoText(const char* operation, const std::string& path, const std::error_code& ec) {
  return std::string(operation) + " " + path + ": " + ec.message();
}

bool isSecretFile(const std::string& resolved, const std::vector<std::string>& secretFiles) {
  const auto target = landingPath(resolved);
  for (const auto& secret : secretFiles) {
    if (secret.empty()) continue;
    const auto secretReal = landingPath(secret);
    if (secretReal && target && *secretReal == *target) return true;
    if (fs::path(secret).lexically_normal() == fs::path(resolved).lexically_normal()) return true;
  }
  return false;
}

// Reads at most `limit` bytes from the start; one more byte tells whether the file is longer.
// Reads in chunks so a small file never costs a full-limit buffer.
std::string readPrefix(const std::string& path, std::size_t limit, bool& truncated) {
  std::ifstream in(path, std::ios::binary);
  if (!in) failErrno("open", path, errno);
  std::string data;
  char chunk[65536];
  while (data.size() <= limit) {
    const std::size_t want = std::min(sizeof chunk, limit + 1 - data.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) failErrno("read", path, errno);
    if (!in) break;  // end of file
  }
  truncated = data.size() > limit;
  if (truncated) data.resize(limit);
  return data;
}

Json entryOf(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  Json out = Json::object();
  out["name"] = js::toWellFormed(entry.path().filename().string());
  if (!ec && fs::is_directory(status)) {
    out["kind"] = "klasör";
    out["size"] = nullptr;
  } else if (!ec && fs::is_regular_file(status)) {
    out["kind"] = "dosya";
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) {
      out["size"] = static_cast<std::int64_t>(st.st_size);
    } else {
      out["size"] = nullptr;
    }
  } else {
    out["kind"] = "diğer";
    out["size"] = nullptr;
  }
  return out;
}

// Overwriting an existing linter configuration is refused, also through a link to one.
void assertNotProtectedExistingConfig(const std::string& path, const std::string& linterReason,
                                      bool& exists) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      exists = false;
      return;
    }
    if (!linterReason.empty()) {
      throw ExecError("mevcut yapılandırma doğrulanamadı (" + path + "): yazma engellendi");
    }
    failErrno("lstat", path, err);
  }
  exists = true;
  if (!linterReason.empty()) {
    throw ExecError("mevcut " + linterReason + " üzerine yazılamaz: " + path +
                    " (ilk kez oluşturma dışında korunur)");
  }
  if (S_ISLNK(st.st_mode)) {
    const auto target = files::realPath(path);
    if (!target) throw ExecError("kırık veya çözülemeyen sembolik bağ üzerine yazılamaz: " + path);
    if (auto reason = protectedLinterConfigReason(*target)) {
      throw ExecError("sembolik bağ mevcut " + *reason + " dosyasını hedeflediği için yazılamaz: " +
                      path);
    }
  }
}

}  // namespace

std::optional<std::string> landingPath(const fs::path& path) {
  fs::path existing = path.lexically_normal();
  fs::path rest;
  while (true) {
    if (auto real = files::realPath(existing)) {
      return (rest.empty() ? fs::path(*real) : fs::path(*real) / rest).lexically_normal().string();
    }
    if (!existing.has_relative_path()) return std::nullopt;
    const fs::path name = existing.filename();
    rest = rest.empty() ? name : name / rest;
    existing = existing.parent_path();
  }
}

Json readFileAction(const Json& params, const std::string& home,
                    const std::vector<std::string>& secretFiles) {
  const std::string path = resolvePath(params.value("path", std::string()), home);
  // The node's own keys and tokens stay with the node, whatever the level or approval.
  if (isSecretFile(path, secretFiles)) {
    throw ExecError("düğümün kendi gizli dosyası okunamaz: " + path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) failErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw ExecError(path + " bir dosya değil");
  std::size_t limit = DEVICE_READ_MAX_BYTES;
  if (auto max = json::asSafeInteger(params.value("maxBytes", Json()))) {
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(*max));
  }
  bool truncated = false;
  const std::string data = readPrefix(path, limit, truncated);
  Json out = Json::object();
  out["path"] = path;
  out["size"] = static_cast<std::int64_t>(st.st_size);
  if (data.find('\0') != std::string::npos) {
    out["binary"] = true;
    out["note"] = "ikili dosya; içerik gösterilmedi";
    return out;
  }
  out["truncated"] = truncated;
  out["content"] = js::toWellFormed(data);
  return out;
}

Json listDirAction(const Json& params, const std::string& home) {
  const std::string path = resolvePath(params.value("path", std::string()), home);
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) throw ExecError(errnoText("scandir", path, ec));
  Json entries = Json::array();
  std::int64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++total;
    if (entries.size() < DEVICE_LIST_MAX_ENTRIES) entries.push_back(entryOf(*it));
  }
  if (ec) throw ExecError(errnoText("scandir", path, ec));
  Json out = Json::object();
  out["path"] = path;
  out["total"] = total;
  out["entries"] = std::move(entries);
  return out;
}

Json writeFileAction(const Json& params, const std::string& home, bool approved) {
  const std::string path = resolvePath(params.value("path", std::string()), home);
  const std::string content = params.value("content", std::string());
  // The gate saw the path as written; a link or a linked folder may land the write inside
  // protected configuration all the same.
  if (!approved) {
    if (auto landing = landingPath(path)) {
      if (auto reason = protectedConfigReason(*landing)) {
        throw ExecError("Kalıcı yasak (onay sistemi: " + *reason + "): kullanıcı onayı gerekli.");
      }
    }
  }
  const std::string linterReason = protectedLinterConfigReason(path).value_or("");
  bool exists = false;
  assertNotProtectedExistingConfig(path, linterReason, exists);
  if (exists && !params.value("overwrite", false)) {
    throw ExecError(path + " zaten var; üstüne yazmak için overwrite: true ver");
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) throw ExecError(errnoText("mkdir", fs::path(path).parent_path().string(), ec));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) failErrno("open", path, errno);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) failErrno("write", path, errno);
  }
  Json result = Json::object();
  result["path"] = path;
  result["bytes"] = static_cast<std::int64_t>(content.size());
  result["overwritten"] = exists;
  return result;
}

}  // namespace vm::device::detail
