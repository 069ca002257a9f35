#include "shell/json/reader.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "shell/json/utf8.h"

namespace vm::shell::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra = (b >= 0xC2 && b <= 0xDF)   ? 1
                : (b >= 0xE0 && b <= 0xEF) ? 2
                : (b >= 0xF0 && b <= 0xF4) ? 3
                                           : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) return false;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c1 & 0xC0) != 0x80) return false;
    if (b == 0xE0 && c1 < 0xA0) return false;
    if (b == 0xED && c1 > 0x9F) return false;
    if (b == 0xF0 && c1 < 0x90) return false;
    if (b == 0xF4 && c1 > 0x8F) return false;
    for (int k = 2; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80)
        return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

void TextReader::fail(Error error) { throw ReadError(std::move(error)); }

// ---- positions -------------------------------------------------------------------------------

TextReader::Position TextReader::positionOf(std::size_t index) const {
  std::string_view before = text_.substr(0, index);
  auto nl = before.rfind('\n');
  std::size_t startOfLine = nl == std::string_view::npos ? 0 : nl + 1;
  auto lines = static_cast<std::size_t>(
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(startOfLine), '\n'));
  return {1 + lines, index - startOfLine};
}

void TextReader::raise(Syntax code) const {
  auto p = positionOf(index_);
  throw ReadError(Error{std::string(syntaxText(code)), p.line, p.column});
}

void TextReader::raisePeek(Syntax code) const {
  auto p = positionOf(std::min(text_.size(), index_ + 1));
  throw ReadError(Error{std::string(syntaxText(code)), p.line, p.column});
}

Error TextReader::fixPosition(Error error) const {
  if (error.line == 0) {
    auto p = positionOf(index_);
    error.line = p.line;
    error.column = p.column;
  }
  return error;
}

// ---- bytes -----------------------------------------------------------------------------------

std::optional<char> TextReader::peek() const {
  if (index_ < text_.size()) return text_[index_];
  return std::nullopt;
}

char TextReader::peekOrNull() const { return index_ < text_.size() ? text_[index_] : '\0'; }

std::optional<char> TextReader::next() {
  if (index_ < text_.size()) return text_[index_++];
  return std::nullopt;
}

std::optional<char> TextReader::parseWhitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

void TextReader::parseIdent(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) raise(Syntax::EofWhileParsingValue);
    if (*c != expected) raise(Syntax::ExpectedSomeIdent);
  }
}

// ---- numbers ---------------------------------------------------------------------------------

void TextReader::scanDigits() {
  while (isDigit(peekOrNull())) eat();
}

Number TextReader::parseNumber(bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;
  auto first = next();
  if (!first) raise(Syntax::EofWhileParsingValue);
  if (*first == '0') {
    if (isDigit(peekOrNull())) raisePeek(Syntax::InvalidNumber);
    return finishNumber(start, positive, 0, false);
  }
  if (!isDigit(*first)) raise(Syntax::InvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(*first - '0');
  while (isDigit(peekOrNull())) {
    auto digit = static_cast<std::uint64_t>(peekOrNull() - '0');
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      scanDigits();
      return finishNumber(start, positive, significand, true);
    }
    eat();
    significand = significand * 10 + digit;
  }
  return finishNumber(start, positive, significand, false);
}

Number TextReader::finishNumber(std::size_t start, bool positive, std::uint64_t significand,
                                bool overflow) {
  bool fractional = false;
  if (peekOrNull() == '.') {
    fractional = true;
    eat();
    if (!isDigit(peekOrNull()))
      raisePeek(peek() ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue);
    scanDigits();
  }
  if (peekOrNull() == 'e' || peekOrNull() == 'E') {
    fractional = true;
    eat();
    if (peekOrNull() == '+' || peekOrNull() == '-') eat();
    auto c = next();
    if (!c) raise(Syntax::EofWhileParsingValue);
    if (!isDigit(*c)) raise(Syntax::InvalidNumber);
    scanDigits();
  }
  if (fractional || overflow) {
    std::string digits(text_.substr(start, index_ - start));
    double value = std::strtod(digits.c_str(), nullptr);
    if (value == std::numeric_limits<double>::infinity() ||
        value == -std::numeric_limits<double>::infinity()) {
      raise(Syntax::NumberOutOfRange);
    }
    return Number::fromF64(value);
  }
  if (positive) return Number::fromU64(significand);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  // -0 and magnitudes past the signed range stay floating point.
  if (significand == 0 || significand > kMinMagnitude)
    return Number::fromF64(-static_cast<double>(significand));
  if (significand == kMinMagnitude)
    return Number::fromI64(std::numeric_limits<std::int64_t>::min());
  return Number::fromI64(-static_cast<std::int64_t>(significand));
}

// ---- strings ---------------------------------------------------------------------------------

std::uint16_t TextReader::decodeHexEscape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    raise(Syntax::EofWhileParsingString);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hexValue(text_[index_ + static_cast<std::size_t>(k)]);
    ok = ok && h >= 0;
    value = value * 16 + std::max(h, 0);
  }
  index_ += 4;
  if (!ok) raise(Syntax::InvalidEscape);
  return static_cast<std::uint16_t>(value);
}

void TextReader::parseEscape(std::string& out) {
  auto c = next();
  if (!c) raise(Syntax::EofWhileParsingString);
  switch (*c) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      raise(Syntax::InvalidEscape);
  }
  std::uint16_t n = decodeHexEscape();
  if (n >= 0xDC00 && n <= 0xDFFF) raise(Syntax::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    appendUtf8(out, n);
    return;
  }
  for (char wanted : {'\\', 'u'}) {
    auto p = peek();
    if (!p) raise(Syntax::EofWhileParsingString);
    eat();
    if (*p != wanted) raise(Syntax::UnexpectedEndOfHexEscape);
  }
  std::uint16_t n2 = decodeHexEscape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) raise(Syntax::LoneLeadingSurrogateInHexEscape);
  appendUtf8(out, 0x10000 + ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)));
}

void TextReader::ignoreEscape() {
  auto c = next();
  if (!c) raise(Syntax::EofWhileParsingString);
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return;
    case 'u':
      decodeHexEscape();
      return;
    default:
      raise(Syntax::InvalidEscape);
  }
}

void TextReader::parseString(std::string& out) {
  out.clear();
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
           static_cast<unsigned char>(text_[index_]) >= 0x20) {
      ++index_;
    }
    if (index_ == text_.size()) raise(Syntax::EofWhileParsingString);
    char c = text_[index_];
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (c == '"') {
      if (!validUtf8(out)) raise(Syntax::InvalidUnicodeCodePoint);
      return;
    }
    if (c != '\\') raise(Syntax::ControlCharacterWhileParsingString);
    parseEscape(out);
    start = index_;
  }
}

void TextReader::ignoreString() {
  for (;;) {
    while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
           static_cast<unsigned char>(text_[index_]) >= 0x20) {
      ++index_;
    }
    if (index_ == text_.size()) raise(Syntax::EofWhileParsingString);
    if (text_[index_] == '"') {
      ++index_;
      return;
    }
    if (text_[index_] != '\\') raise(Syntax::ControlCharacterWhileParsingString);
    ++index_;
    ignoreEscape();
  }
}

// ---- the end of the document -----------------------------------------------------------------

void TextReader::end() {
  if (parseWhitespace()) raisePeek(Syntax::TrailingCharacters);
}

Result<Value> parseValue(std::string_view text) {
  return readText<Value>(text, [](TextReader& r) { return r.readValue(); });
}

}  // namespace vm::shell::json
