#pragma once
// A fresh home folder with no folder above it that other users can write to, as the pi bridge
// needs: below the build folder when that holds, else below the user's own home (a checkout
// under /tmp would otherwise make every such home unusable). Removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/files.h"
#include "runner/agents/pi_bridge.h"

namespace vm::test {

class PrivateHome {
 public:
  PrivateHome() {
    const std::filesystem::path base = privateBase() / "test-homes";
    std::filesystem::create_directories(base);
    std::string pattern = (base / "home-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~PrivateHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path privateBase() {
    if (!vm::agents::worldWritableAncestor(VM_BINARY_DIR)) return VM_BINARY_DIR;
    return std::filesystem::path(vm::files::homeDir()) / ".cache" / "velmoran-tests";
  }

  std::filesystem::path path_;
};

}  // namespace vm::test
