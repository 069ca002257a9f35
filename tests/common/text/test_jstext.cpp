#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text/jstext.h"

namespace js = vm::js;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kSmile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFFFD;
  return out;
}

TEST(JsText, Utf16LengthsCountPairsAndInvalidBytes) {
  EXPECT_EQ(js::utf16Length(""), 0u);
  EXPECT_EQ(js::utf16Length("a" + kSmile), 3u);
  EXPECT_EQ(js::utf16Length("ş"), 1u);
  EXPECT_EQ(js::utf16Length("\xFF\xFE"), 2u);      // two U+FFFD
  EXPECT_EQ(js::utf16Length("\xF0\x9F\x98"), 1u);  // one U+FFFD for the cut-off sequence
  EXPECT_EQ(js::codePointLength("a" + kSmile + "ş"), 3u);
}

TEST(JsText, CutsNeverSplitAPair) {
  const std::string text = "a" + kSmile + "b";
  EXPECT_EQ(js::cutUtf16(text, 0), "");
  EXPECT_EQ(js::cutUtf16(text, 1), "a");
  EXPECT_EQ(js::cutUtf16(text, 2), "a");  // the pair would be cut: dropped whole
  EXPECT_EQ(js::cutUtf16(text, 3), "a" + kSmile);
  EXPECT_EQ(js::cutUtf16(text, 99), text);
  EXPECT_EQ(js::sliceUtf16(text, 1, 3), kSmile);
  EXPECT_EQ(js::sliceUtf16(text, 2, 4), "b");  // starts inside the pair
  EXPECT_EQ(js::sliceUtf16(text, 3, 2), "");
  EXPECT_EQ(js::sliceUtf16(text, 10, 20), "");
  EXPECT_EQ(js::cutUtf16(std::string("a\xFF") + "b", 2), "a" + kFFFD);
}

TEST(JsText, TrimsEveryJsWhiteSpaceButNotMongolianVowelSeparator) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,
                                        0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                        0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                                        0x202F, 0x205F, 0x3000, 0xFEFF};
  for (char32_t cp : spaces) {
    std::string ws;
    js::appendUtf8(ws, cp);
    EXPECT_TRUE(js::isJsWhitespace(cp)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(js::trim(ws + "x y" + ws), "x y") << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(js::trimStart(ws + "x" + ws), "x" + ws) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(js::trimEnd(ws + "x" + ws), ws + "x") << std::hex << static_cast<unsigned>(cp);
  }
  const std::string mvs = "\xE1\xA0\x8E";  // U+180E
  EXPECT_FALSE(js::isJsWhitespace(0x180E));
  EXPECT_EQ(js::trim(mvs + "x" + mvs), mvs + "x" + mvs);
  EXPECT_FALSE(js::isJsWhitespace(0x200B));  // zero-width space is not white space either
  EXPECT_EQ(js::trim(" \t\n "), "");
}

TEST(JsText, NumberOfTextFollowsJavaScript) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"", 0},
      {"  ", 0},
      {" 12 ", 12},
      {"\n\t12\r", 12},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"-1.5e+2", -150},
      {".5", 0.5},
      {"5.", 5},
      {"+5", 5},
      {"-0x1", nan},
      {"+0x1", nan},
      {"1_000", nan},
      {"1e", nan},
      {".", nan},
      {"0x", nan},
      {"0x1G", nan},
      {"0b2", nan},
      {"Infinity", inf},
      {"+Infinity", inf},
      {"-Infinity", -inf},
      {"infinity", nan},
      {"inf", nan},
      {"NaN", nan},
      {"12px", nan},
      {"1 2", nan},
      {"--1", nan},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"00012", 12},
      {"0.1", 0.1},
      {"\u00A07", 7},
      {"9007199254740993", 9007199254740992.0},
      {"0x20000000000003", 9007199254740996.0},
      {"0o777", 511},
  };
  for (const auto& c : cases) {
    const double got = js::toNumber(c.text);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << '"' << c.text << "\" gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << '"' << c.text << '"';
    }
  }
  EXPECT_TRUE(std::signbit(js::toNumber("-0")));
}

TEST(JsText, NumberToStringFollowsJavaScript) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {2.0, "2"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.0000123, "0.0000123"},
      {9007199254740992.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(js::numberToString(c.value), c.want);
}

TEST(JsText, SafeIntegers) {
  EXPECT_TRUE(js::isSafeInteger(5.0));
  EXPECT_TRUE(js::isSafeInteger(-9007199254740991.0));
  EXPECT_FALSE(js::isSafeInteger(9007199254740992.0));
  EXPECT_FALSE(js::isSafeInteger(5.5));
  EXPECT_FALSE(js::isSafeInteger(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(js::isSafeInteger(std::numeric_limits<double>::quiet_NaN()));
}

// Expected results are what the WHATWG decoder (TextDecoder) gives.
TEST(JsText, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\xF0\x9F\x98", fffd(1)},
      {"\xF0\x9F\x98"
       "A",
       fffd(1) + "A"},
      {"\xED\xA0\x80", fffd(3)},  // an encoded surrogate
      {"\xC0\xAF", fffd(2)},      // overlong
      {"\xE0\x80\xAF", fffd(3)},
      {"\xF4\x90\x80\x80", fffd(4)},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", fffd(5)},
      {"\x80", fffd(1)},
      {"\xFF", fffd(1)},
      {"\xE2\x82"
       "A",
       fffd(1) + "A"},
      {"a\xC3", "a" + fffd(1)},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {kSmile, kSmile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js::toWellFormed(c.bytes), c.want) << testing::PrintToString(c.bytes);
    js::Utf8StreamDecoder d;
    std::string streamed = d.decode(c.bytes);
    streamed += d.finish();
    EXPECT_EQ(streamed, c.want) << testing::PrintToString(c.bytes);
    // ASCII is skipped in words: a sequence must be found at every offset within one, and valid
    // text around it must come through untouched.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string head = std::string(before, 'a') + "ş";
        const std::string tail = std::string(after, 'b');
        EXPECT_EQ(js::toWellFormed(head + c.bytes + tail + c.bytes), head + c.want + tail + c.want)
            << before << " " << after << " " << testing::PrintToString(c.bytes);
      }
    }
  }
}

TEST(JsText, StreamDecoderGivesTheSameTextAtEveryChunkBoundary) {
  const std::vector<std::string> texts = {
      "aş€" + kSmile + "ğ",
      "x\xF0\x9F\x98"
      "y\xED\xA0\x80z\xC0\xAF" +
          kSmile,
  };
  for (const auto& text : texts) {
    const std::string whole = js::toWellFormed(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      js::Utf8StreamDecoder d;
      std::string got = d.decode(text.substr(0, cut));
      got += d.decode(text.substr(cut));
      got += d.finish();
      EXPECT_EQ(got, whole) << "cut at " << cut;
    }
    js::Utf8StreamDecoder byByte;
    std::string got;
    for (char c : text) got += byByte.decode(std::string(1, c));
    EXPECT_EQ(got + byByte.finish(), whole);
  }
}

TEST(JsText, StreamDecoderHoldsAPartialSequenceUntilTheNextChunk) {
  js::Utf8StreamDecoder d;
  EXPECT_EQ(d.decode("a\xF0\x9F"), "a");
  EXPECT_EQ(d.decode("\x98"), "");
  EXPECT_EQ(d.decode("\x80!"), kSmile + "!");
  EXPECT_EQ(d.decode("\xE2"), "");
  EXPECT_EQ(d.finish(), kFFFD);
  EXPECT_EQ(d.finish(), "");
}

TEST(JsText, AppendUtf8ReplacesWhatUtf8CannotHold) {
  std::string out;
  js::appendUtf8(out, 0xD800);
  js::appendUtf8(out, 0x110000);
  EXPECT_EQ(out, fffd(2));
  EXPECT_EQ(js::toLowerAscii("AbÇ"), "abÇ");
}

}  // namespace
