#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "shell/platform/platform.h"

namespace vm::shell {
namespace {

std::string osError(int err) { return std::error_code(err, std::generic_category()).message(); }

void createParents(const std::filesystem::path& file) {
  if (!file.has_parent_path()) return;
  std::error_code ignored;  // the open below reports a folder that could not be made
  std::filesystem::create_directories(file.parent_path(), ignored);
}

// Writes all bytes to a freshly opened descriptor; closes it in every case.
Status writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Status::failure(osError(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    ::close(fd);
    return Status::failure(osError(err));
  }
  if (::close(fd) != 0) return Status::failure(osError(errno));
  return Status::success();
}

}  // namespace

Status posixWriteFileOwnerOnly(const std::filesystem::path& file, const std::string& bytes) {
  createParents(file);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::failure(osError(errno));
  // An existing file keeps its old mode through O_CREAT; tighten it before any byte lands.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Status::failure(osError(err));
  }
  return writeAll(fd, bytes);
}

Status posixWriteFileAtomic(const std::filesystem::path& file, const std::string& bytes,
                            bool ownerOnly) {
  createParents(file);
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = file;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const mode_t mode = ownerOnly ? 0600 : 0644;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Status::failure(osError(errno));
  if (ownerOnly) ::fchmod(fd, 0600);  // the umask can only narrow 0600 further
  Status written = writeAll(fd, bytes);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Status::failure(osError(err));
  }
  return Status::success();
}

}  // namespace vm::shell
