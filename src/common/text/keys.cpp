#include "common/text/keys.h"

#include <array>
#include <utility>

namespace vm::keys {
namespace {

bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed code point starting at `pos`; nullopt for anything else (such bytes
// are never white space, so they simply stop the trim).
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{cp, len};
}

// Length of the white-space code point that ends at `end` (exclusive), or 0.
std::size_t whiteSpaceEndingAt(std::string_view s, std::size_t end) {
  // White_Space code points are 1 to 3 bytes long in UTF-8.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    auto decoded = decodeAt(s, end - len);
    if (decoded && decoded->second == len && isWhiteSpace(decoded->first)) return len;
  }
  return 0;
}

struct NamedKey {
  std::string_view name;
  KeyCode code;
};

constexpr std::array<NamedKey, 28> kNamedKeys{{
    {"up", vk::kUp},         {"down", vk::kDown},      {"left", vk::kLeft},
    {"right", vk::kRight},   {"ctrl", vk::kControl},   {"control", vk::kControl},
    {"shift", vk::kShift},   {"alt", vk::kMenu},       {"option", vk::kMenu},
    {"win", vk::kLWin},      {"cmd", vk::kLWin},       {"meta", vk::kLWin},
    {"super", vk::kLWin},    {"tab", vk::kTab},        {"esc", vk::kEscape},
    {"escape", vk::kEscape}, {"enter", vk::kReturn},   {"return", vk::kReturn},
    {"space", vk::kSpace},   {"backspace", vk::kBack}, {"del", vk::kDelete},
    {"delete", vk::kDelete}, {"home", vk::kHome},      {"end", vk::kEnd},
    {"pgup", vk::kPrior},    {"pageup", vk::kPrior},   {"pgdn", vk::kNext},
    {"pagedown", vk::kNext},
}};

std::string foldAscii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "f" followed by digits only, valued 1..12; leading zeros are fine and long runs never wrap.
std::optional<KeyCode> functionKey(std::string_view folded) {
  if (folded.size() < 2 || folded[0] != 'f') return std::nullopt;
  int value = 0;
  for (std::size_t i = 1; i < folded.size(); ++i) {
    const char c = folded[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 12) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return vk::function(value);
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decodeAt(text, begin);
    if (!decoded || !isWhiteSpace(decoded->first)) break;
    begin += decoded->second;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = whiteSpaceEndingAt(text.substr(0, end), end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::optional<KeyCode> keyCode(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string folded = foldAscii(name);
  for (const auto& named : kNamedKeys) {
    if (named.name == folded) return named.code;
  }
  if (auto fn = functionKey(folded)) return fn;
  if (folded.size() == 1) {
    const char c = folded[0];
    if (c >= 'a' && c <= 'z') return vk::letter(static_cast<char>(c - 'a' + 'A'));
    if (c >= '0' && c <= '9') return vk::digit(c);
  }
  return std::nullopt;
}

KeyComboResult parseKeyCombo(std::string_view text) {
  const std::string_view trimmed = trimWhiteSpace(text);
  if (trimmed.empty()) return {std::nullopt, "Tuş adı boş olamaz"};

  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = trimmed.find('+', start);
    const std::string_view piece = trimWhiteSpace(trimmed.substr(
        start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty()) names.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (names.empty()) return {std::nullopt, "Geçersiz tuş bileşimi"};

  KeyCombo combo;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto code = keyCode(names[i]);
    if (!code) return {std::nullopt, "Bilinmeyen değiştirici tuş: " + std::string(names[i])};
    combo.modifiers.push_back(*code);
  }
  auto key = keyCode(names.back());
  if (!key) return {std::nullopt, "Desteklenmeyen tuş: " + std::string(names.back())};
  combo.key = *key;
  return {std::move(combo), {}};
}

}  // namespace vm::keys
