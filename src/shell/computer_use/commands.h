#pragma once
// The page commands of computer use, for the shell core's command table. The core checks the
// caller's permission first (only the shell's own pages in `main`); these read the arguments,
// run the operation and answer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/computer_use/actions.h"
#include "shell/platform/platform.h"

namespace vm::shell::cu {

inline constexpr const char* kCmdCursorOverlay = "desktop_cursor_overlay";
inline constexpr const char* kCmdComputerUseAct = "desktop_computer_use_act";
inline constexpr const char* kCmdScreenshot = "desktop_screenshot";

// Synchronous; `args` is the JSON text of the call's argument object (PageInvoke::args).
InvokeResult desktopCursorOverlayCommand(Platform& platform, std::string_view args);
InvokeResult desktopComputerUseActCommand(const Desktop& desktop, std::string_view args);
// Asynchronous: the capture runs on a job thread; `respond` is called once, from that thread.
void desktopScreenshotCommand(DesktopBackend& backend, InvokeResponder respond);

// The three commands as command-table entries. `desktop` must outlive the table.
std::vector<std::pair<std::string, CommandHandler>> computerUseCommands(Desktop desktop);

}  // namespace vm::shell::cu
