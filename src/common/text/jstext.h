#pragma once
// Text handling with JavaScript's semantics, as the JavaScript peers of both programs count and
// cut text: lengths and cuts in UTF-16 code units, the ECMAScript white-space set, Number(text)
// and lossy UTF-8 decoding. All strings are UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace vm::js {

// Length in UTF-16 code units (a code point above U+FFFF counts 2). Invalid bytes count as
// U+FFFD would.
std::size_t utf16Length(std::string_view utf8);
// Number of code points.
std::size_t codePointLength(std::string_view utf8);
// The first `maxUnits` UTF-16 code units; never splits a surrogate pair (a pair that would be
// cut is dropped whole).
std::string cutUtf16(std::string_view utf8, std::size_t maxUnits);
// Like String.prototype.slice(start, end) on UTF-16 units, clamped, never splitting a pair.
std::string sliceUtf16(std::string_view utf8, std::size_t start, std::size_t end);

bool isJsWhitespace(char32_t cp);  // ECMAScript WhiteSpace + LineTerminator
std::string trim(std::string_view utf8);
std::string trimStart(std::string_view utf8);
std::string trimEnd(std::string_view utf8);
std::string toLowerAscii(std::string_view s);
// String.prototype.toLowerCase: the Unicode default (root locale) full case mapping, whatever
// the user's locale. Invalid bytes become U+FFFD first.
std::string toLowerCase(std::string_view utf8);

// Number(text): NaN for anything JavaScript would not convert.
double toNumber(std::string_view text);
// String(number) as JavaScript prints it (100 not 100.0, 1e+21, NaN, Infinity, -0 -> "0").
std::string numberToString(double value);
// Number.isSafeInteger
bool isSafeInteger(double value);

// Bytes -> well-formed UTF-8 where every maximal invalid subpart becomes one U+FFFD, as
// TextDecoder / Buffer.toString do.
std::string toWellFormed(std::string_view bytes);

// Streaming form of toWellFormed: keeps an incomplete trailing sequence for the next chunk.
class Utf8StreamDecoder {
 public:
  std::string decode(std::string_view chunk);
  std::string finish();  // flushes a dangling partial sequence as U+FFFD

 private:
  std::string pending_;
};

// Appends the UTF-8 encoding of one code point.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace vm::js
