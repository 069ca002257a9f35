// velmoran: the desktop shell process. It takes no command-line options of its own.
#include <cstdlib>
#include <memory>

#include "shell/app/shell_app.h"
#include "shell/computer_use/linux/x11_backend.h"
#include "shell/computer_use/services/desktop_services.h"

int main() {
  auto platform = vm::shell::makeNativePlatform();
  auto backend = std::make_shared<vm::shell::cu::X11DesktopBackend>();
  auto* app = new vm::shell::ShellApp(platform, vm::shell::cu::desktopServices(backend));
  const int code = app->run();
  // The runner has been stopped by then; leaving without destructors keeps a pairing request
  // still waiting on a worker thread from holding the exit up.
  std::quick_exit(code);
}
