#include "common/sys/dir_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vm::files {
namespace {

EntryKind kindOf(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::Folder;
    case DT_REG:
      return EntryKind::File;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::Other;
  }
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::Other;
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
}

}  // namespace

DirReader::DirReader(UniqueFd dirFd) { adopt(std::move(dirFd)); }

DirReader::DirReader(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    error_ = errno;
    return;
  }
  adopt(std::move(fd));
}

void DirReader::adopt(UniqueFd dirFd) {
  if (!dirFd.valid()) {
    error_ = EBADF;
    return;
  }
  dir_ = ::fdopendir(dirFd.get());
  if (dir_ == nullptr) {
    error_ = errno;
    return;
  }
  dirFd.release();
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<DirEntry> DirReader::next() {
  if (dir_ == nullptr || error_ != 0) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      error_ = errno;
      return std::nullopt;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return DirEntry{entry->d_name, kindOf(dir_, *entry)};
  }
}

}  // namespace vm::files
