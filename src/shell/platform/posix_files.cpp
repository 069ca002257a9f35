// Platform's two file writes over the common writer; the error is the operating system's text.
#include <system_error>

#include "common/sys/files.h"
#include "shell/platform/platform.h"

namespace vm::shell {
namespace {

template <typename Write>
Status reported(Write&& write) {
  try {
    write();
  } catch (const std::system_error& e) {
    return Status::failure(e.code().message());
  }
  return Status::success();
}

}  // namespace

Status posixWriteFileOwnerOnly(const std::filesystem::path& file, const std::string& bytes) {
  return reported([&] { files::writePrivateFile(file, bytes); });
}

Status posixWriteFileAtomic(const std::filesystem::path& file, const std::string& bytes,
                            bool ownerOnly) {
  files::AtomicWriteOptions options;
  options.mode = ownerOnly ? 0600 : 0644;
  return reported([&] { files::atomicWriteFile(file, bytes, options); });
}

}  // namespace vm::shell
