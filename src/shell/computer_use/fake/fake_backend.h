#pragma once
// Records every desktop call; a test decides what the system answers and can hold a capture or
// an input batch until it lets go (to show that nothing else waits for it).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/computer_use/backend.h"

namespace vm::shell::cu {

class FakeDesktopBackend final : public DesktopBackend {
 public:
  bool moveCursor(std::int32_t x, std::int32_t y) override;
  Status sendMouse(const std::vector<MouseInput>& events) override;
  std::size_t sendKeyboard(const std::vector<KeyInput>& events) override;
  Result<RgbaImage> capturePrimaryScreen() override;
  Status openUrl(const std::string& url) override;

  // Holds captures (and keyboard batches) until release().
  void hold();
  void release();
  // Blocks until `n` captures/batches are waiting in hold.
  void waitHeld(int n);

  // --- Answers
  bool moveOk = true;
  std::optional<std::string> mouseError;
  std::optional<std::size_t> keyboardAccepts;  // how many events the "system" takes; all when unset
  Result<RgbaImage> image =
      Result<RgbaImage>::success({2, 1, std::string("\xff\x00\x00\xff\x00\xff\x00\xff", 8)});
  std::optional<std::string> openError;
  std::optional<std::string> captureThrows;  // a capture that fails abnormally

  // --- What happened (guarded by mutex)
  struct Call {
    std::string what;  // "move", "mouse", "keys", "capture", "open"
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::vector<MouseInput> mouse;
    std::vector<KeyInput> keys;
    std::string url;
  };
  mutable std::mutex mutex;
  std::vector<Call> calls;
  std::vector<Call> snapshot() const;

 private:
  void waitWhileHeld(std::unique_lock<std::mutex>& lock);
  std::condition_variable cv_;
  bool holding_ = false;
  int held_ = 0;
};

}  // namespace vm::shell::cu
