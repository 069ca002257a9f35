#pragma once
// File writes that a reader never sees half done, and files kept private to the user.
// Every function here blocks: run it on the worker pool. Failures throw std::system_error.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vm::files {

struct AtomicWriteOptions {
  int maxRetries = 5;    // rename retries after the first attempt
  int baseDelayMs = 25;  // wait before retry n (from 0): baseDelayMs * 2^n
  // Default: rename(2). Returns the failure, or an empty error_code.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      renameFn;
  std::optional<mode_t> mode;  // permission bits of the new file (subject to umask)
  bool exactMode = false;      // with `mode`: exactly those bits, whatever the umask
  // Missing parent folders are created with these bits; existing ones are left as they are.
  // Default: 0777 less the umask.
  std::optional<mode_t> folderMode;
  // Flushes the data and the folder to disk. Off only for scratch files rebuilt on every use.
  bool sync = true;
  // Default: sleeps the calling thread. Tests record the waits instead.
  std::function<void(std::chrono::milliseconds)> sleepFn;
};

// Writes `data` to "<target>.<pid>.<8 hex>.tmp" (a new file, never through a link planted at
// that name), fsyncs it, renames it over `target` (retrying EPERM/EBUSY/EACCES) and fsyncs the
// folder. Creates missing parent folders. On failure the temporary file is gone and `target`
// holds its old content.
void atomicWriteFile(const std::filesystem::path& target, std::string_view data,
                     const AtomicWriteOptions& options = {});

// A name atomicWriteFile gives its temporary file: "<target>.<pid>.<8 hex>.tmp", the pid in
// decimal without leading zeros, the hex digits lower-case.
struct TemporaryName {
  std::string target;  // the file name the write was for
  pid_t pid = 0;       // the writer
};
// Which names count: the atomic writer's alone, or also "<target>.<pid>.tmp", the form the
// config file's own writer uses (only ever in the runner's own folder).
enum class TemporaryForms { Writer, WriterOrPidOnly };
std::optional<TemporaryName> parseTemporaryName(std::string_view name,
                                                TemporaryForms forms = TemporaryForms::Writer);

// The temporary of a write cut short: a name of that exact form whose writer is no longer
// running (not this process, and no process has its id). A name a user chose merely alike
// ("Plan.md.20240101.tmp", "Plan.md.99999.backup.tmp") is none.
std::optional<TemporaryName> cutWriteTemporary(std::string_view name,
                                               TemporaryForms forms = TemporaryForms::Writer);

// Removes what writes of `target` cut short left behind (the process killed between its
// temporary file and the rename): regular files beside it named as cutWriteTemporary says, for
// that target. Those hold the content of their moment (keys, a token, a note), so they must not
// pile up. Errors are ignored.
void removeStaleTemporaries(const std::filesystem::path& target,
                            TemporaryForms forms = TemporaryForms::Writer);

// The same for every target in `folder` whose name `accept` allows (all when it is empty);
// the number removed. Errors are ignored.
std::size_t removeCutWrites(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view target)>& accept = {},
                            TemporaryForms forms = TemporaryForms::Writer);

// Writes a 0600 file the way atomicWriteFile does (a new owner-only temporary, never through a
// link, fsynced, renamed over `path`), so a kill at any moment leaves the old content or the
// new; creates the parent folder 0700 when missing. Refuses a symlink (ELOOP) or anything but
// a regular file with one link at `path`.
void writePrivateFile(const std::filesystem::path& path, std::string_view data);

// Creates `path` as a new file with exactly `mode`, never through a link or file planted in its
// place (O_EXCL). On failure nothing is left at `path`; the error's text is "yazılamadı: <path>".
void writeNewFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates `path` (and missing ancestors) with mode 0700, or sets an existing folder to 0700.
// Refuses a symlink or a non-folder at `path`.
void ensurePrivateDir(const std::filesystem::path& path);

// A failed read: the step that failed ("open", "read") beside the error code. what() reads
// "<step> <path>: <system text>" (EFBIG: "file too large: <path>: ...").
class ReadError : public std::system_error {
 public:
  ReadError(int err, std::string step, const std::filesystem::path& path, const std::string& what)
      : std::system_error(err, std::generic_category(), what),
        step_(std::move(step)),
        path_(path) {}
  const std::string& step() const { return step_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string step_;
  std::filesystem::path path_;
};

// The whole file. With `maxBytes`, a larger file fails with EFBIG (step "read") instead of
// being cut. Throws ReadError.
std::string readFile(const std::filesystem::path& path,
                     std::optional<std::size_t> maxBytes = std::nullopt);

// $HOME, else the password database's entry; empty when neither is known.
std::string homeDir();

// realpath(3); nullopt when the path does not resolve.
std::optional<std::string> realPath(const std::filesystem::path& path);

}  // namespace vm::files
