#include "runner/sweep/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/sys/files.h"
#include "common/sys/process.h"
#include "common/text/json.h"

namespace vm::runner::sweep {

namespace fs = std::filesystem;

namespace {

// The temporary folders a runner makes with mkdtemp, by the prefix of their name.
// pi's bridge folders ("velmoran-pi-") sit under the user's home rather than the temporary folder.
constexpr std::string_view kTempPrefixes[] = {"velmoran-tur-", "velmoran-codex-hook-", "vmbot-",
                                              "velmoran-pi-"};
constexpr std::size_t kMkdtempSuffix = 6;
constexpr const char* kBotRunsFolder = ".bots";
constexpr const char* kRecordSuffix = ".record";

// A record is rewritten with only what is still there once this many lines were added past it.
constexpr std::size_t kCompactAfter = 256;

bool isTempFolderName(const std::string& name) {
  for (std::string_view prefix : kTempPrefixes) {
    if (name.size() == prefix.size() + kMkdtempSuffix && name.starts_with(prefix)) return true;
  }
  return false;
}

bool isBotRunFolder(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return folder.parent_path().filename() == kBotRunsFolder && !name.empty() && name != "." &&
         name != "..";
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

struct ProcStat {
  char state = '?';
  int pgrp = 0;
  int session = 0;
  std::uint64_t start = 0;  // clock ticks after boot
};

std::optional<ProcStat> procStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name in parentheses may hold anything, ")" and spaces included.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  ProcStat out;
  // Fields from the third on: state, ppid, pgrp, session, ..., starttime (the 22nd).
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    try {
      if (index == 3) out.state = field.empty() ? '?' : field[0];
      if (index == 5) out.pgrp = std::stoi(field);
      if (index == 6) out.session = std::stoi(field);
      if (index == 22) {
        out.start = std::stoull(field);
        return out;
      }
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<int> allPids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      pids.push_back(std::stoi(name));
    } catch (...) {
    }
  }
  ::closedir(dir);
  return pids;
}

// SIGKILL to `pid` if it is still the process that started at `start`: through a pidfd, so a
// pid reused between the check and the signal is never hit.
bool killIfSame(int pid, std::uint64_t start) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  const auto now = procStat(pid);
  const bool same = now && now->start == start &&
                    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return same;
}

// Ends what is left of a dead runner's child group `leader` (started at `leaderStart`).
int endGroup(int leader, std::uint64_t leaderStart) {
  if (leader <= 1 || leader == ::getpid()) return 0;
  // Its pid names another process now: the group emptied once, and what bears its id is not ours.
  if (auto now = procStat(leader); now && now->start != leaderStart) return 0;
  std::set<int> ended;
  // A member may start another while the first pass ends them.
  for (int pass = 0; pass < 3; ++pass) {
    int found = 0;
    for (int pid : allPids()) {
      if (pid == ::getpid() || ended.contains(pid)) continue;
      const auto stat = procStat(pid);
      if (!stat || stat->state == 'Z') continue;
      if (stat->pgrp != leader && stat->session != leader) continue;
      if (stat->start < leaderStart) continue;
      ++found;
      if (killIfSame(pid, stat->start)) ended.insert(pid);
    }
    if (found == 0) break;
  }
  return static_cast<int>(ended.size());
}

bool ownFolder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool removeFolder(const fs::path& folder) {
  if (!sweepable(folder) || !ownFolder(folder)) return false;
  std::error_code ignored;
  return fs::remove_all(folder, ignored) > 0;
}

// What a record lists.
struct Entries {
  std::string boot;
  std::set<std::string> folders;
  std::map<int, std::uint64_t> groups;  // leader pid -> its start time
};

Entries parseRecord(const std::string& text) {
  Entries out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A line cut by a kill, or anything not ours, is passed over.
    const auto entry = vm::json::parse(line);
    if (!entry || !entry->is_object()) continue;
    if (auto boot = vm::json::getString(*entry, "boot")) out.boot = *boot;
    if (auto folder = vm::json::getString(*entry, "folder")) out.folders.insert(*folder);
    if (!entry->contains("group") || !entry->contains("start")) continue;
    const auto pid = vm::json::asSafeInteger((*entry)["group"]);
    const auto start = vm::json::asSafeInteger((*entry)["start"]);
    if (pid && start && *pid > 1 && *pid <= INT32_MAX && *start >= 0) {
      out.groups[static_cast<int>(*pid)] = static_cast<std::uint64_t>(*start);
    }
  }
  return out;
}

std::string folderLine(const std::string& folder) {
  return vm::json::dump(Json{{"folder", folder}}) + "\n";
}
std::string groupLine(int pid, std::uint64_t start) {
  return vm::json::dump(Json{{"group", pid}, {"start", start}}) + "\n";
}

// Sweeps the record at `file` when no live runner holds it.
void sweepRecord(const fs::path& file, const std::string& boot, Swept& swept) {
  const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Only a plain file is a record; a lock held means its runner lives.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  std::string text;
  try {
    text = vm::files::readFile(file, 16 << 20);
  } catch (...) {
  }
  const Entries entries = parseRecord(text);
  // Processes first: they might write into the folders.
  if (!boot.empty() && entries.boot == boot) {
    for (const auto& [leader, start] : entries.groups) swept.processes += endGroup(leader, start);
  }
  for (const auto& folder : entries.folders) swept.folders += removeFolder(folder) ? 1 : 0;
  std::error_code ignored;
  fs::remove(file, ignored);
  ::close(fd);
  ++swept.records;
}

// This runner's own record.
class Record {
 public:
  bool open(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    closeLocked();
    boot_ = bootId();
    std::random_device random;
    const std::string base = std::to_string(::getpid()) + "." + std::to_string(random());
    // Locked under a name no sweep reads, then put in place: a sweep never sees it unlocked.
    const fs::path pending = dir / (base + ".new");
    path_ = dir / (base + kRecordSuffix);
    fd_ = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::rename(pending.c_str(), path_.c_str()) != 0) {
      std::error_code ignored;
      fs::remove(pending, ignored);
      closeLocked();
      return false;
    }
    append(vm::json::dump(Json{{"boot", boot_}}) + "\n");
    return true;
  }

  void addFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    folders_.insert(folder);
    append(folderLine(folder));
  }

  void addGroup(int pid) {
    const auto stat = procStat(pid);
    if (!stat) return;
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    groups_[pid] = stat->start;
    append(groupLine(pid, stat->start));
  }

  std::vector<std::string> botRunFolders() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& folder : folders_) {
      if (isBotRunFolder(folder)) out.push_back(folder);
    }
    return out;
  }

  void finish() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    dropGone();
    if (folders_.empty() && groups_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
    closeLocked();
  }

 private:
  void closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    folders_.clear();
    groups_.clear();
    appended_ = 0;
  }

  // One write per line on an O_APPEND-less descriptor kept at the end: lines never interleave
  // (the mutex) and a kill cuts at most the last one.
  void append(const std::string& line) {
    if (::lseek(fd_, 0, SEEK_END) < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd_, line.data(), line.size());
    if (++appended_ > kCompactAfter + folders_.size() + groups_.size()) compact();
  }

  // Forgets folders already removed and groups without a member left.
  void dropGone() {
    for (auto it = folders_.begin(); it != folders_.end();) {
      struct stat st {};
      it = ::lstat(it->c_str(), &st) == 0 ? std::next(it) : folders_.erase(it);
    }
    for (auto it = groups_.begin(); it != groups_.end();) {
      const bool alive = ::kill(it->first, 0) == 0 || ::kill(-it->first, 0) == 0;
      it = alive ? std::next(it) : groups_.erase(it);
    }
  }

  // Rewrites the record in place with what is still there. The new text is never longer than
  // the old, so a kill part-way leaves the new head over the old tail: nothing still there is
  // lost from it, save at worst the one line cut at that point.
  void compact() {
    dropGone();
    std::string text = vm::json::dump(Json{{"boot", boot_}}) + "\n";
    for (const auto& folder : folders_) text += folderLine(folder);
    for (const auto& [pid, start] : groups_) text += groupLine(pid, start);
    if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
      [[maybe_unused]] int r = ::ftruncate(fd_, static_cast<off_t>(text.size()));
    }
    appended_ = 0;
  }

  std::mutex mutex_;
  int fd_ = -1;
  fs::path path_;
  std::string boot_;
  std::set<std::string> folders_;
  std::map<int, std::uint64_t> groups_;
  std::size_t appended_ = 0;
};

Record& record() {
  static Record* const instance = new Record();  // used from threads that outlive main's scope
  return *instance;
}

}  // namespace

bool sweepable(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  return isTempFolderName(folder.filename().string()) || isBotRunFolder(folder);
}

Swept start(const fs::path& recordsDir) {
  Swept swept;
  try {
    vm::files::ensurePrivateDir(recordsDir);
  } catch (...) {
    return swept;
  }
  // Ours first, locked: a runner of this config starting at the same moment sees it as live.
  const bool opened = record().open(recordsDir);
  const std::string boot = bootId();
  std::error_code ec;
  for (fs::directory_iterator it(recordsDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    // ".new": a record its runner was killed before putting in place.
    if (file.extension() != kRecordSuffix && file.extension() != ".new") continue;
    sweepRecord(file, boot, swept);  // our own is locked by us: flock on a new open refuses
  }
  if (opened) vm::proc::setGroupLaunchObserver([](int pid) { record().addGroup(pid); });
  return swept;
}

void claimFolder(const fs::path& folder) {
  if (sweepable(folder)) record().addFolder(folder.string());
}

void removeBotRunFolders() {
  for (const auto& folder : record().botRunFolders()) removeFolder(folder);
}

void finish() {
  vm::proc::setGroupLaunchObserver(nullptr);
  record().finish();
}

}  // namespace vm::runner::sweep
