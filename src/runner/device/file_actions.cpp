#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/sys/dir_reader.h"
#include "common/sys/files.h"
#include "common/sys/unique_fd.h"
#include "common/text/json_text.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/device/actions_impl.h"
#include "runner/device/device_action.h"
#include "runner/safety/paths.h"
#include "runner/safety/protected_paths.h"

namespace vm::device::detail {
namespace fs = std::filesystem;
using safety::lexicallyNormal;
using safety::protectedConfigReason;
using safety::protectedLinterConfigReason;
using safety::resolvePath;
namespace {

[[noreturn]] void failErrno(const char* operation, const std::string& path, int err) {
  throw ExecError(std::string(operation) + " " + path + ": " + std::strerror(err));
}

std::string errnoText(const char* operation, const std::string& path, const std::error_code& ec) {
  return std::string(operation) + " " + path + ": " + ec.message();
}

// The path as written names a secret file, even one that does not exist yet.
bool namesSecretFile(const std::string& resolved, const std::vector<std::string>& secretFiles) {
  const std::string mine = lexicallyNormal(resolved);
  for (const auto& secret : secretFiles) {
    if (!secret.empty() && lexicallyNormal(secret) == mine) return true;
  }
  return false;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// File identity catches every other way to the same content: a symbolic link, a linked folder,
// a hard link. The secrets are looked at anew each time, since the node replaces them by rename.
bool isSecretFile(const struct stat& target, const std::vector<std::string>& secretFiles) {
  for (const auto& secret : secretFiles) {
    struct stat st {};
    if (!secret.empty() && ::stat(secret.c_str(), &st) == 0 && sameFile(st, target)) return true;
  }
  return false;
}

void assertReadable(const std::string& path, const struct stat& st,
                    const std::vector<std::string>& secretFiles) {
  // The node's own keys and tokens stay with the node, whatever the level or approval.
  if (isSecretFile(st, secretFiles)) {
    throw ExecError("düğümün kendi gizli dosyası okunamaz: " + path);
  }
  if (!S_ISREG(st.st_mode)) throw ExecError(path + " bir dosya değil");
}

// Opens the file that was checked. The path may have been swapped for another file since (a
// link to a secret, a FIFO): then the opened file is checked in its place, and O_NONBLOCK keeps
// a FIFO from blocking the open.
int openChecked(const std::string& path, struct stat& checked,
                const std::vector<std::string>& secretFiles) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) failErrno("open", path, errno);
  UniqueFd guard(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) failErrno("stat", path, errno);
  if (!sameFile(opened, checked)) {
    assertReadable(path, opened, secretFiles);
    checked = opened;
  }
  return guard.release();
}

// Reads at most `limit` bytes from the start; one more byte tells whether the file is longer.
// The buffer starts at the size the file had, so a small file never costs a full-limit buffer.
std::string readPrefix(int fd, const std::string& path, std::size_t limit, std::size_t sizeHint,
                       bool& truncated) {
  const std::size_t cap = limit + 1;
  std::string data(std::min(cap, std::max<std::size_t>(sizeHint + 1, 4096)), '\0');
  std::size_t have = 0;
  while (have < cap) {
    if (have == data.size()) data.resize(std::min(cap, data.size() * 2));
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("read", path, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  truncated = have > limit;
  if (truncated) data.resize(limit);
  return data;
}

// One entry written as dump() writes {"name","kind","size"}; only regular files need a look of
// their own (their size).
void appendEntry(std::string& out, int dirFd, const files::DirEntry& entry) {
  out += R"({"name":)";
  json::appendQuoted(out, js::toWellFormed(entry.name));
  if (entry.kind == files::EntryKind::Folder) {
    out += R"(,"kind":"klasör","size":null})";
  } else if (entry.kind == files::EntryKind::File) {
    out += R"(,"kind":"dosya","size":)";
    struct stat st {};
    if (::fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out += std::to_string(static_cast<std::int64_t>(st.st_size));
    } else {
      out += "null";
    }
    out.push_back('}');
  } else {
    out += R"(,"kind":"diğer","size":null})";
  }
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
      throw ExecError("sembolik bağ mevcut " + *reason +
                      " dosyasını hedeflediği için yazılamaz: " + path);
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
  if (namesSecretFile(path, secretFiles)) {
    throw ExecError("düğümün kendi gizli dosyası okunamaz: " + path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) failErrno("stat", path, errno);
  assertReadable(path, st, secretFiles);
  std::size_t limit = DEVICE_READ_MAX_BYTES;
  if (auto max = json::asSafeInteger(params.value("maxBytes", Json()))) {
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(*max));
  }
  UniqueFd file(openChecked(path, st, secretFiles));
  bool truncated = false;
  const std::string data =
      readPrefix(file.get(), path, limit, static_cast<std::size_t>(st.st_size), truncated);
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

Json listDirAction(const Json& params, const std::string& home, bool prewrite) {
  const std::string path = resolvePath(params.value("path", std::string()), home);
  files::DirReader dir(path);
  const auto failed = [&] {
    return ExecError(
        errnoText("scandir", path, std::error_code(dir.error(), std::generic_category())));
  };
  if (dir.error()) throw failed();
  // Written straight into the answer's text (a large folder costs no tree of values); the same
  // bytes dump() writes for {"path","total","entries"}.
  std::string entries = "[";
  std::int64_t total = 0;
  while (auto entry = dir.next()) {
    if (static_cast<std::size_t>(total) < DEVICE_LIST_MAX_ENTRIES) {
      if (total > 0) entries.push_back(',');
      appendEntry(entries, dir.fd(), *entry);
    }
    ++total;
  }
  if (dir.error()) throw failed();
  entries.push_back(']');
  std::string out = R"({"path":)";
  json::appendQuoted(out, path);
  out += R"(,"total":)";
  out += std::to_string(total);
  out += R"(,"entries":)";
  out += entries;
  out.push_back('}');
  if (prewrite) return json::prewrittenText(out);
  auto parsed = json::parse(out);
  if (!parsed) throw ExecError("liste yazılamadı: " + path);
  return std::move(*parsed);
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
