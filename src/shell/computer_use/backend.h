#pragma once
// What the desktop actions need of the operating system: pointer and keyboard input, a picture
// of the primary screen, and handing a web address to the default browser. One implementation
// per platform (linux/: X11 + XTest, windows/: user32 + GDI + ShellExecuteW) and a recording
// fake for tests. Every method may be called from several threads at once; an implementation
// keeps each batch together (no other batch of its own falls between its events).
#include <cstdint>
#include <string>
#include <vector>

#include "shell/platform/platform.h"

namespace vm::shell::cu {

// One keyboard event, shaped like a Windows keyboard INPUT record: a virtual-key press or
// release, or a UTF-16 code unit typed as Unicode input.
struct KeyInput {
  std::uint16_t vk = 0;    // virtual-key code; 0 for Unicode input
  std::uint16_t unit = 0;  // UTF-16 code unit for Unicode input
  bool unicode = false;
  bool up = false;
  bool operator==(const KeyInput&) const = default;
};

enum class MouseInputKind { LeftDown, LeftUp, RightDown, RightUp, Wheel };

// A mouse event acting where the cursor stands. Wheel data: positive turns the wheel away from
// the user, negative toward the user; 120 is one notch.
struct MouseInput {
  MouseInputKind kind = MouseInputKind::LeftDown;
  std::int32_t data = 0;
  bool operator==(const MouseInput&) const = default;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
};

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  // Screen pixels, unscaled. False when the cursor could not be placed.
  virtual bool moveCursor(std::int32_t x, std::int32_t y) = 0;
  // The events in order, back to back. An error text when input cannot be delivered at all
  // (no display).
  virtual Status sendMouse(const std::vector<MouseInput>& events) = 0;
  // One batch; returns how many events the system took (all of them on success).
  virtual std::size_t sendKeyboard(const std::vector<KeyInput>& events) = 0;
  // The primary screen; the error is the system's description.
  virtual Result<RgbaImage> capturePrimaryScreen() = 0;
  // Hands the address, as one item, to the default handler and does not wait for it. The error
  // is the system's description.
  virtual Status openUrl(const std::string& url) = 0;
};

}  // namespace vm::shell::cu
