// Key-combination texts as desktop actions send them. Beyond not crashing: a result is a combo
// or an error, never both; the trim is idempotent and returns a piece of its input; and a combo
// written back with canonical names reads as the same key codes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/keys.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "keys_fuzz: %s\n", what);
  std::abort();
}

// One name per code that keyCode() reads back to that code.
std::string nameOf(vm::keys::KeyCode code) {
  namespace vk = vm::keys::vk;
  switch (code) {
    case vk::kBack:
      return "backspace";
    case vk::kTab:
      return "tab";
    case vk::kReturn:
      return "enter";
    case vk::kShift:
      return "shift";
    case vk::kControl:
      return "ctrl";
    case vk::kMenu:
      return "alt";
    case vk::kEscape:
      return "esc";
    case vk::kSpace:
      return "space";
    case vk::kPrior:
      return "pgup";
    case vk::kNext:
      return "pgdn";
    case vk::kEnd:
      return "end";
    case vk::kHome:
      return "home";
    case vk::kLeft:
      return "left";
    case vk::kUp:
      return "up";
    case vk::kRight:
      return "right";
    case vk::kDown:
      return "down";
    case vk::kDelete:
      return "delete";
    case vk::kLWin:
      return "win";
    default:
      break;
  }
  if (code >= vk::kF1 && code <= vk::kF1 + 11) return "F" + std::to_string(code - vk::kF1 + 1);
  if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) {
    return std::string(1, static_cast<char>(code));
  }
  fail("a combo holds a code no name gives");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = vm::keys::trimWhiteSpace(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size())
    fail("trim left its input");
  if (vm::keys::trimWhiteSpace(trimmed) != trimmed) fail("trim is not idempotent");

  const auto result = vm::keys::parseKeyCombo(text);
  if (result.ok() == !result.error.empty()) fail("a result is both or neither combo and error");
  if (!result.ok()) return 0;

  std::string again;
  for (auto code : result.combo->modifiers) again += nameOf(code) + " + ";
  again += nameOf(result.combo->key);
  const auto reread = vm::keys::parseKeyCombo(again);
  if (!reread.ok() || reread.combo->modifiers != result.combo->modifiers ||
      reread.combo->key != result.combo->key) {
    fail("canonical names do not read back to the same codes");
  }
  return 0;
}
