#pragma once
// Key-combination texts ("ctrl+shift+t") as desktop actions name them, turned into virtual-key
// codes (the Windows numbering, which the desktop shell maps to its own input layer). Shared by
// the shell, which presses the keys, and the runner, whose safety floor compares key codes so
// that another spelling of a system shortcut is still the same shortcut. Pure: no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::keys {

using KeyCode = std::uint16_t;

// The codes the program names (Windows virtual-key numbering).
namespace vk {
inline constexpr KeyCode kBack = 0x08;
inline constexpr KeyCode kTab = 0x09;
inline constexpr KeyCode kReturn = 0x0D;
inline constexpr KeyCode kShift = 0x10;
inline constexpr KeyCode kControl = 0x11;
inline constexpr KeyCode kMenu = 0x12;  // alt / option
inline constexpr KeyCode kEscape = 0x1B;
inline constexpr KeyCode kSpace = 0x20;
inline constexpr KeyCode kPrior = 0x21;  // page up
inline constexpr KeyCode kNext = 0x22;   // page down
inline constexpr KeyCode kEnd = 0x23;
inline constexpr KeyCode kHome = 0x24;
inline constexpr KeyCode kLeft = 0x25;
inline constexpr KeyCode kUp = 0x26;
inline constexpr KeyCode kRight = 0x27;
inline constexpr KeyCode kDown = 0x28;
inline constexpr KeyCode kDelete = 0x2E;
inline constexpr KeyCode kLWin = 0x5B;  // win / cmd / meta / super
inline constexpr KeyCode kF1 = 0x70;    // kF1 + n - 1 up to F12 (0x7B)
inline constexpr KeyCode letter(char upper) { return static_cast<KeyCode>(upper); }  // 'A'..'Z'
inline constexpr KeyCode digit(char d) { return static_cast<KeyCode>(d); }           // '0'..'9'
inline constexpr KeyCode function(int n) { return static_cast<KeyCode>(0x6F + n); }  // 1..12
}  // namespace vk

struct KeyCombo {
  std::vector<KeyCode> modifiers;  // in written order; a repeated name repeats its code
  KeyCode key = 0;
};

// Either a combination or one Turkish failure text, never both.
struct KeyComboResult {
  std::optional<KeyCombo> combo;
  std::string error;  // "Tuş adı boş olamaz", "Geçersiz tuş bileşimi",
                      // "Bilinmeyen değiştirici tuş: <name>", "Desteklenmeyen tuş: <name>"
  bool ok() const { return combo.has_value(); }
};

// Splits at "+", trims Unicode White_Space around the whole text and every name, drops empty
// names; the last name is the key, the others are modifiers (any known name may be a modifier).
KeyComboResult parseKeyCombo(std::string_view text);

// One key name (compared after folding ASCII A-Z only): the 28 named keys, a single letter or
// digit, f1..f12 (leading zeros allowed). nullopt for anything else.
std::optional<KeyCode> keyCode(std::string_view name);

// Unicode White_Space trim (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of UTF-8 text.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace vm::keys
