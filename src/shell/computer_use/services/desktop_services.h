#pragma once
// Joins computer use to the shell core: the bridge start, overlay hiding and the three page
// commands, all over one desktop backend (X11 on Linux, user32/GDI on Windows).
#include <memory>

#include "shell/app/desktop_services.h"
#include "shell/computer_use/backend.h"

namespace vm::shell::cu {

// The bridge started through the result lives as long as the returned services (the shell core
// keeps them for the whole process).
DesktopServices desktopServices(std::shared_ptr<DesktopBackend> backend);

}  // namespace vm::shell::cu
