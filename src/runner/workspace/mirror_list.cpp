// The listing walk: depth first, each folder's names in byte order (as the office's own node
// reads them), at most MIRROR_MAX_FILES entries, then each list sorted as text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <utility>

#include "common/sys/dir_reader.h"
#include "common/sys/files.h"
#include "common/sys/unique_fd.h"
#include "runner/base/log.h"
#include "runner/workspace/mirror_ops.h"
#include "runner/workspace/mirror_paths.h"

namespace vm::workspace {
namespace {

// Names of one folder in byte order; an unreadable folder has none.
std::vector<files::DirEntry> readNames(UniqueFd dirFd) {
  std::vector<files::DirEntry> out;
  files::DirReader dir(std::move(dirFd));
  while (auto entry = dir.next()) out.push_back(std::move(*entry));
  std::sort(out.begin(), out.end(),
            [](const files::DirEntry& a, const files::DirEntry& b) { return a.name < b.name; });
  return out;
}

// The whole file when it is a regular file of at most `limit` bytes by its size on disk.
bool readSmallFile(int dirFd, const std::string& name, std::size_t limit, std::string& data,
                   std::int64_t& size) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return false;
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return false;
  size = st.st_size;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank since the size was read is digested as it is now.
  data.resize(got);
  return true;
}

// A mirror write cut short leaves "<note>.<pid>.<random>.tmp" beside the note, holding its
// text, in the user's vault; it goes once its writer is gone. Only that exact name of a file
// the mirror writes: anything a user named alike stays.
bool removeCutWrite(int dirFd, const std::string& name, const std::string& prefix) {
  const auto cut = files::cutWriteTemporary(name);
  if (!cut) return false;
  const std::string target = prefix.empty() ? cut->target : prefix + "/" + cut->target;
  if (mirrorSkips(target) && mirrorAttachmentSkips(target)) return false;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

class Walk {
 public:
  enum class Mode { List, SweepOnly };
  Walk(bool attachments, Mode mode = Mode::List) : attachments_(attachments), mode_(mode) {}

  void visit(int dirFd, const std::string& prefix) {
    for (const auto& entry : readNames(UniqueFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)))) {
      if (full()) {
        result.capped = true;
        return;
      }
      if (entry.name[0] == '.' || entry.name == "node_modules") continue;
      const std::string rel = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      if (entry.kind == files::EntryKind::Folder) {
        UniqueFd sub(
            ::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (sub.valid()) visit(sub.get(), rel);
        continue;
      }
      if (entry.kind != files::EntryKind::File) continue;
      if (removeCutWrite(dirFd, entry.name, prefix)) {
        ++removed;
        continue;
      }
      file(dirFd, entry.name, rel);
    }
  }

  bool full() const {
    return result.notes.size() + result.attachments.size() + counted_ >= MIRROR_MAX_FILES;
  }

  MirrorListing result;
  std::size_t removed = 0;

 private:
  void file(int dirFd, const std::string& name, const std::string& rel) {
    if (mode_ == Mode::SweepOnly) {
      // Bounded as a listing is, by the files it would list, without reading any.
      if (!mirrorSkips(rel) || !mirrorAttachmentSkips(rel)) ++counted_;
      return;
    }
    std::string data;
    std::int64_t size = 0;
    if (!mirrorSkips(rel)) {
      if (!readSmallFile(dirFd, name, MIRROR_MAX_FILE_BYTES, data, size)) return;
      result.notes.push_back({rel, shaOf(data), size});
    } else if (attachments_ && !mirrorAttachmentSkips(rel)) {
      if (!readSmallFile(dirFd, name, MIRROR_MAX_ATTACHMENT_BYTES, data, size)) return;
      result.attachments.push_back({rel, shaBytes(data), size});
    }
  }

  bool attachments_;
  Mode mode_;
  std::size_t counted_ = 0;
};

void sortByPath(std::vector<MirrorEntry>& entries) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.path);
  std::vector<MirrorEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : collationOrder(paths)) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

}  // namespace

std::vector<std::size_t> collationOrder(const std::vector<std::string>& texts) {
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  UErrorCode status = U_ZERO_ERROR;
  // en-US by name: under a C locale ICU's default would be en_US_POSIX, which orders by case.
  std::unique_ptr<UCollator, CollatorCloser> collator(ucol_open("en_US", &status));
  if (U_FAILURE(status) || !collator) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
    return order;
  }
  // Sort keys compare as the collator does, so equal texts keep their order in a stable sort.
  std::vector<std::string> keys(texts.size());
  std::vector<UChar> utf16;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    UErrorCode s = U_ZERO_ERROR;
    int32_t len = 0;
    utf16.resize(texts[i].size() + 1);
    u_strFromUTF8Lenient(utf16.data(), static_cast<int32_t>(utf16.size()), &len, texts[i].data(),
                         static_cast<int32_t>(texts[i].size()), &s);
    if (U_FAILURE(s)) len = 0;
    int32_t need = ucol_getSortKey(collator.get(), utf16.data(), len, nullptr, 0);
    keys[i].resize(static_cast<std::size_t>(need));
    ucol_getSortKey(collator.get(), utf16.data(), len, reinterpret_cast<uint8_t*>(keys[i].data()),
                    need);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

MirrorListing list(const std::string& root, bool attachments) {
  Walk walk(attachments);
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) walk.visit(dir.get(), "");
  MirrorListing out = std::move(walk.result);
  if (out.capped) {
    log::line("ayna listesi sınırda kesildi", Json{{"root", root}, {"max", MIRROR_MAX_FILES}});
  }
  sortByPath(out.notes);
  sortByPath(out.attachments);
  return out;
}

std::size_t removeCutMirrorWrites(const std::string& root) {
  Walk walk(true, Walk::Mode::SweepOnly);
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) walk.visit(dir.get(), "");
  return walk.removed;
}

std::size_t removeCutMirrorWritesInVaults(const proc::Env& env, const std::string& home) {
  std::size_t removed = 0;
  for (const auto& vault : obsidianVaults(env, home)) {
    try {
      removed += removeCutMirrorWrites(checkRoot(vault.path));
    } catch (const std::exception&) {
      // A vault that is gone by now has nothing to sweep.
    }
  }
  return removed;
}

}  // namespace vm::workspace
