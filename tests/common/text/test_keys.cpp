#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/keys.h"

namespace vm::keys {
namespace {

struct Ok {
  std::string text;
  std::vector<KeyCode> modifiers;
  KeyCode key;
};

TEST(KeyCombo, ParsesCombinations) {
  const std::vector<Ok> cases = {
      {"ctrl+shift+t", {0x11, 0x10}, 0x54},
      {" Ctrl + C ", {0x11}, 0x43},
      {"CONTROL+Alt+Delete", {0x11, 0x12}, 0x2E},
      {"cmd+q", {0x5B}, 0x51},
      {"win+r", {0x5B}, 0x52},
      {"meta+r", {0x5B}, 0x52},
      {"super+r", {0x5B}, 0x52},
      {"option+f4", {0x12}, 0x73},
      {"ctrl++", {}, 0x11},
      {"ctrl+", {}, 0x11},
      {"++c", {}, 0x43},
      {"c++", {}, 0x43},
      {"shift", {}, 0x10},
      {"F5", {}, 0x74},
      {"f05", {}, 0x74},
      {"F005", {}, 0x74},
      {"f1", {}, 0x70},
      {"f12", {}, 0x7B},
      {"f+5", {0x46}, 0x35},
      {"a+b", {0x41}, 0x42},
      {"tab+1", {0x09}, 0x31},
      {"ctrl+ctrl+c", {0x11, 0x11}, 0x43},
      {"\xC2\xA0"
       "alt\xE3\x80\x80+\tf4\n",
       {0x12},
       0x73},  // no-break and ideographic spaces
      {"\xC2\x85"
       "esc",
       {},
       0x1B},  // U+0085 is white space here
      {"pgup", {}, 0x21},
      {"PageDown", {}, 0x22},
      {"return", {}, 0x0D},
      {"backspace", {}, 0x08},
      {"space", {}, 0x20},
      {"home", {}, 0x24},
      {"end", {}, 0x23},
      {"up", {}, 0x26},
      {"down", {}, 0x28},
      {"left", {}, 0x25},
      {"right", {}, 0x27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const KeyComboResult r = parseKeyCombo(c.text);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.combo->modifiers, c.modifiers);
    EXPECT_EQ(r.combo->key, c.key);
    EXPECT_TRUE(r.error.empty());
  }
}

TEST(KeyCombo, RefusesWithTheTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Tuş adı boş olamaz"},
      {" \t\r\n\xC2\xA0", "Tuş adı boş olamaz"},
      {"+", "Geçersiz tuş bileşimi"},
      {" + +  + ", "Geçersiz tuş bileşimi"},
      {"foo+bar", "Bilinmeyen değiştirici tuş: foo"},
      {"ctrl+Foo", "Desteklenmeyen tuş: Foo"},
      {"F13", "Desteklenmeyen tuş: F13"},
      {"f0", "Desteklenmeyen tuş: f0"},
      {"F99999", "Desteklenmeyen tuş: F99999"},
      {"f99999999999999999999999999", "Desteklenmeyen tuş: f99999999999999999999999999"},
      {"f-1", "Desteklenmeyen tuş: f-1"},
      {"f1.5", "Desteklenmeyen tuş: f1.5"},
      {"f 5", "Desteklenmeyen tuş: f 5"},
      {"page up", "Desteklenmeyen tuş: page up"},
      {"10", "Desteklenmeyen tuş: 10"},
      {"\xC4\xB0"
       "nsert",
       "Desteklenmeyen tuş: \xC4\xB0nsert"},
      {"sh\xC4\xB0"
       "ft+a",
       "Bilinmeyen değiştirici tuş: sh\xC4\xB0"
       "ft"},  // dotted capital I
      {"\xE2\x80\x8B"
       "ctrl",
       "Desteklenmeyen tuş: \xE2\x80\x8B"
       "ctrl"},  // zero-width space stays
      {"\xEF\xBB\xBF"
       "a",
       "Desteklenmeyen tuş: \xEF\xBB\xBF"
       "a"},  // BOM is not white space
      {"ctrl+alt+insert", "Desteklenmeyen tuş: insert"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const KeyComboResult r = parseKeyCombo(text);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, message);
  }
}

TEST(KeyCombo, KeyCodeLooksUpOneName) {
  EXPECT_EQ(keyCode("Escape"), 0x1B);
  EXPECT_EQ(keyCode("f"), 0x46);
  EXPECT_EQ(keyCode("Z"), 0x5A);
  EXPECT_EQ(keyCode("0"), 0x30);
  EXPECT_EQ(keyCode(""), std::nullopt);
  EXPECT_EQ(keyCode("+"), std::nullopt);
  EXPECT_EQ(keyCode(" a"), std::nullopt);        // callers trim first
  EXPECT_EQ(keyCode("\xC3\xA7"), std::nullopt);  // ç
}

TEST(KeyCombo, TrimLeavesInnerAndBrokenBytes) {
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\xA8 a b \xE2\x80\xAF"), "a b");
  EXPECT_EQ(trimWhiteSpace("\x80 a"), "\x80 a");  // a stray byte is not white space
  EXPECT_EQ(trimWhiteSpace("a\xC2"), "a\xC2");
}

}  // namespace
}  // namespace vm::keys
