#pragma once
// Desktop input, capture and URL opening on X11: XTest for the pointer and keyboard, XGetImage
// of the root window for the picture, xdg-open for web addresses. With no display every call
// fails with a text (never a pretended success).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/computer_use/backend.h"

namespace vm::shell::cu {

class X11DesktopBackend final : public DesktopBackend {
 public:
  // `displayName` empty: $DISPLAY. The connection opens on first use and is retried while absent.
  explicit X11DesktopBackend(std::string displayName = {});
  ~X11DesktopBackend() override;

  bool moveCursor(std::int32_t x, std::int32_t y) override;
  Status sendMouse(const std::vector<MouseInput>& events) override;
  std::size_t sendKeyboard(const std::vector<KeyInput>& events) override;
  Result<RgbaImage> capturePrimaryScreen() override;
  Status openUrl(const std::string& url) override;

  struct Connection;

 private:
  // Opens the display when needed; nullptr (with `error` set) when there is none. Call locked.
  Connection* connection(std::string& error);

  std::string displayName_;
  std::mutex mutex_;  // one batch at a time on the shared connection
  std::unique_ptr<Connection> connection_;
};

// The X keysym for a Windows virtual-key code (letters as their lower-case keysyms, so no shift
// is implied); 0 for codes the key-combination names never produce.
unsigned long keysymForVirtualKey(std::uint16_t vk);
// The keysym that types one code point: Latin-1 keysyms where they exist, Return/Tab/BackSpace
// for their control characters, else the Unicode keysym 0x1000000 + code point.
unsigned long keysymForCodePoint(char32_t cp);

// Starts `program` with `argument` as one item: no shell, descriptors beyond 0-2 closed, standard
// streams on /dev/null, its own session, detached (nothing waits for it). The error is the
// system's text.
Status spawnDetached(const std::string& program, const std::string& argument);

}  // namespace vm::shell::cu
