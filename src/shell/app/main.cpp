// velmoran: the desktop shell process. It takes no command-line options of its own.
#include <memory>

#include "shell/app/shell_app.h"
#include "shell/computer_use/linux/x11_backend.h"
#include "shell/computer_use/services/desktop_services.h"

int main() {
  auto platform = vm::shell::makeNativePlatform();
  auto backend = std::make_shared<vm::shell::cu::X11DesktopBackend>();
  vm::shell::ShellApp app(platform, vm::shell::cu::desktopServices(backend));
  return app.run();
}
