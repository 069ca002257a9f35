#pragma once
// A fresh home folder with no folder above it that other users can write to, as the pi bridge
// needs: below the build folder when that holds, else below the user's own home (a checkout
// under /tmp would otherwise make every such home unusable). Removed with everything in it.
#include <filesystem>

#include "common/sys/files.h"
#include "runner/agents/pi_bridge.h"
#include "support/temp_dir.h"

namespace vm::test {

class PrivateHome : public TempDir {
 public:
  PrivateHome() : TempDir(privateBase() / "test-homes") {}

 private:
  static std::filesystem::path privateBase() {
    if (!vm::agents::worldWritableAncestor(VM_BINARY_DIR)) return VM_BINARY_DIR;
    return std::filesystem::path(vm::files::homeDir()) / ".cache" / "velmoran-tests";
  }
};

}  // namespace vm::test
