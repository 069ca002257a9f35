// The backend the `velmoran` executable runs on.
#include <cstdlib>
#include <string_view>

#include "shell/context/embedded.h"
#include "shell/platform/linux/linux_platform.h"

namespace vm::shell {
namespace {

bool testHookWanted() {
#ifdef VELMORAN_TEST_HOOKS
  const char* value = std::getenv("VELMORAN_TEST_HOOK");
  return value != nullptr && std::string_view(value) == "1";
#else
  return false;
#endif
}

}  // namespace

std::shared_ptr<Platform> makeNativePlatform() {
  LinuxPlatformOptions options;
  // The logo doubles as the application icon (windows and tray).
  options.appIconPng = context::lookup("/logo.png").value_or(std::string());
  options.testHook = testHookWanted();
  return std::make_shared<LinuxPlatform>(std::move(options));
}

}  // namespace vm::shell
