// Release builds: the test hook does not exist.
#include "shell/platform/linux/gui_impl.h"

namespace vm::shell {

void LinuxPlatform::Impl::testHookLoaded(const WindowRecord&, const std::string&) {}
void LinuxPlatform::Impl::startTestHook() {}

}  // namespace vm::shell
