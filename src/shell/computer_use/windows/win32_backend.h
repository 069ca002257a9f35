#pragma once
// Desktop input, capture and URL opening on Windows: SetCursorPos, mouse_event and SendInput of
// user32, a GDI copy of the primary screen, ShellExecuteW for web addresses.
#include "shell/computer_use/backend.h"

namespace vm::shell::cu {

class Win32DesktopBackend final : public DesktopBackend {
 public:
  bool moveCursor(std::int32_t x, std::int32_t y) override;
  Status sendMouse(const std::vector<MouseInput>& events) override;
  std::size_t sendKeyboard(const std::vector<KeyInput>& events) override;
  Result<RgbaImage> capturePrimaryScreen() override;
  Status openUrl(const std::string& url) override;
};

}  // namespace vm::shell::cu
