#pragma once
// The seam through which the desktop bridge and computer-use subsystem joins the shell core:
// its bridge start, its overlay hiding and its page commands.
#include <functional>
#include <memory>
#include <string>

#include "shell/app/command_registry.h"
#include "shell/platform/platform.h"

namespace vm::shell {

struct DesktopBridgeInfo {
  std::string url;    // "http://127.0.0.1:<port>"
  std::string token;  // 64 lower-case hex digits
};

// Starts the loopback bridge; the error text is dropped by setup (the runner then runs without
// the two bridge variables).
using DesktopBridgeStarter = std::function<Result<DesktopBridgeInfo>(std::shared_ptr<Platform>)>;

struct DesktopServices {
  DesktopBridgeStarter startBridge;  // empty: no bridge
  // Hides the cursor overlay when it exists; never fails visibly. Empty: hide the window
  // "cursor-overlay" through the platform.
  std::function<void(Platform&)> hideCursorOverlay;
  // Adds desktop_cursor_overlay, desktop_computer_use_act and desktop_screenshot.
  std::function<void(CommandRegistry&, std::shared_ptr<Platform>)> registerCommands;
};

}  // namespace vm::shell
