#pragma once
// The one way to read a folder's entries. Every caller decides its own order, limits and
// skipped names; this only reads, and says what kind each entry is without following links.
#include <dirent.h>

#include <optional>
#include <string>

#include "common/sys/unique_fd.h"

namespace vm::files {

enum class EntryKind { Folder, File, Other };

struct DirEntry {
  std::string name;
  EntryKind kind;  // a symbolic link is Other, whatever it points to
};

class DirReader {
 public:
  // Takes over `dirFd` (a folder opened for reading).
  explicit DirReader(UniqueFd dirFd);
  // Opens `path`, following links as opendir(3) does.
  explicit DirReader(const std::string& path);
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // The next entry but "." and ".." in the order the system gives them; nullopt at the end, or
  // when the folder could not be opened or read (then error() says why). Where the file system
  // does not tell the kind an lstat of the entry does; an entry it cannot look at is Other.
  std::optional<DirEntry> next();

  // The open folder's descriptor (for *at calls on its entries); -1 when it could not be opened.
  int fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

  // errno of the failed open or read, 0 while there is none.
  int error() const { return error_; }

 private:
  void adopt(UniqueFd dirFd);

  DIR* dir_ = nullptr;
  int error_ = 0;
};

}  // namespace vm::files
