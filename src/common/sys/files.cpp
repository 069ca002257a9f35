#include "common/sys/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"

namespace vm::files {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close(2) can report a delayed write error; it must not go unseen.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void syncFolder(const fs::path& folder) {
  // Makes the rename itself durable; a folder that cannot be opened for this is no failure of
  // the write (the data is already in place).
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void writeTemp(const fs::path& tmp, std::string_view data, const AtomicWriteOptions& options) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               options.mode ? *options.mode : 0666));
  if (fd.get() < 0) fail(errno, "open " + tmp.string());
  if (options.mode && options.exactMode && ::fchmod(fd.get(), *options.mode) != 0) {
    fail(errno, "chmod " + tmp.string());
  }
  writeAll(fd.get(), data, "write " + tmp.string());
  if (options.sync && ::fsync(fd.get()) != 0) fail(errno, "fsync " + tmp.string());
  if (fd.close() != 0) fail(errno, "close " + tmp.string());
}

bool retryable(const std::error_code& ec) {
  return ec == std::errc::operation_not_permitted || ec == std::errc::device_or_resource_busy ||
         ec == std::errc::permission_denied;
}

std::error_code systemRename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

void renameWithRetries(const fs::path& tmp, const fs::path& target,
                       const AtomicWriteOptions& options) {
  auto renameFn = options.renameFn ? options.renameFn : systemRename;
  for (int attempt = 0;; ++attempt) {
    std::error_code ec = renameFn(tmp, target);
    if (!ec) return;
    if (!retryable(ec) || attempt >= options.maxRetries) {
      throw std::system_error(ec, "rename " + tmp.string() + " -> " + target.string());
    }
    auto delay = std::chrono::milliseconds(static_cast<long long>(options.baseDelayMs) << attempt);
    if (options.sleepFn) {
      options.sleepFn(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }
}

// mkdir for each missing component with `mode`; existing ones are left as they are.
void makeFolders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return;
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "mkdir " + p.string());
      break;
    }
    if (errno != ENOENT) fail(errno, "stat " + p.string());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) fail(errno, "mkdir " + it->string());
  }
}

}  // namespace

void atomicWriteFile(const fs::path& target, std::string_view data,
                     const AtomicWriteOptions& options) {
  fs::path folder = target.parent_path();
  if (options.folderMode) {
    makeFolders(folder, *options.folderMode);
  } else if (!folder.empty()) {
    fs::create_directories(folder);  // throws fs::filesystem_error
  }
  fs::path tmp = target.string() + "." + std::to_string(::getpid()) + "." +
                 crypto::randomUuid().substr(0, 8) + ".tmp";
  try {
    writeTemp(tmp, data, options);
    renameWithRetries(tmp, target, options);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (options.sync) syncFolder(folder);
}

namespace {

// "<target>.<pid>" of a temporary's name, the pid as std::to_string gives it.
std::optional<TemporaryName> targetAndPid(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  TemporaryName out;
  out.target = std::string(name.substr(0, dot));
  out.pid = static_cast<pid_t>(std::stol(std::string(digits)));
  return out;
}

}  // namespace

std::optional<TemporaryName> parseTemporaryName(std::string_view name, TemporaryForms forms) {
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kRandom = 8;
  if (!name.ends_with(kEnd)) return std::nullopt;
  name.remove_suffix(kEnd.size());
  if (name.size() > kRandom + 1 && name[name.size() - kRandom - 1] == '.' &&
      name.substr(name.size() - kRandom).find_first_not_of("0123456789abcdef") ==
          std::string_view::npos) {
    if (auto out = targetAndPid(name.substr(0, name.size() - kRandom - 1))) return out;
  }
  if (forms == TemporaryForms::WriterOrPidOnly) return targetAndPid(name);
  return std::nullopt;
}

std::optional<TemporaryName> cutWriteTemporary(std::string_view name, TemporaryForms forms) {
  auto parsed = parseTemporaryName(name, forms);
  if (!parsed || parsed->pid == ::getpid()) return std::nullopt;
  // EPERM: a live process of another user holds the id.
  if (::kill(parsed->pid, 0) == 0 || errno != ESRCH) return std::nullopt;
  return parsed;
}

std::size_t removeCutWrites(const fs::path& folder,
                            const std::function<bool(std::string_view target)>& accept,
                            TemporaryForms forms) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto cut = cutWriteTemporary(it->path().filename().string(), forms);
    if (!cut || (accept && !accept(cut->target))) continue;
    std::error_code statEc;
    if (fs::is_regular_file(fs::symlink_status(it->path(), statEc)) &&
        fs::remove(it->path(), statEc)) {
      ++removed;
    }
  }
  return removed;
}

void removeStaleTemporaries(const fs::path& target, TemporaryForms forms) {
  const std::string name = target.filename().string();
  removeCutWrites(
      target.parent_path(), [&](std::string_view of) { return of == name; }, forms);
}

void writePrivateFile(const fs::path& path, std::string_view data) {
  makeFolders(path.parent_path(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) fail(ELOOP, "open " + path.string());
    if (!S_ISREG(st.st_mode)) fail(EINVAL, "not a regular file: " + path.string());
    // A second hard link means someone else set this name up; it is not ours to replace.
    if (st.st_nlink > 1) fail(EMLINK, "file has other links: " + path.string());
  } else if (errno != ENOENT) {
    fail(errno, "stat " + path.string());
  }
  // A writer killed before its rename left its temporary (the whole secret) beside the file.
  removeStaleTemporaries(path);
  // Through a new 0600 temporary and a rename: killed at any moment, the file holds its old
  // content or the new one, never a cut or empty one (a cut token file loses the pairing).
  AtomicWriteOptions options;
  options.mode = 0600;
  options.exactMode = true;
  options.folderMode = 0700;
  atomicWriteFile(path, data, options);
}

void writeNewFile(const fs::path& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "yazılamadı: " + path.string());
  int err = 0;
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;  // exactly `mode`, whatever the umask
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "yazılamadı: " + path.string());
  }
}

void ensurePrivateDir(const fs::path& path) {
  makeFolders(path.parent_path(), 0700);
  if (::mkdir(path.c_str(), 0700) == 0) return;
  if (errno != EEXIST) fail(errno, "mkdir " + path.string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(errno, "stat " + path.string());
  if (S_ISLNK(st.st_mode)) fail(ELOOP, "symlink in place of folder: " + path.string());
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "not a folder: " + path.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    fail(errno, "chmod " + path.string());
  }
}

std::string readFile(const fs::path& path, std::optional<std::size_t> maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw ReadError(errno, "open", path, "open " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReadError(errno, "read", path, "read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (maxBytes && out.size() > *maxBytes) {
      throw ReadError(EFBIG, "read", path, "file too large: " + path.string());
    }
  }
  return out;
}

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::optional<std::string> realPath(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace vm::files
