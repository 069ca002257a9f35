// Values, records and nesting of the text reader.
#include <limits>

#include "shell/json/reader.h"

namespace vm::shell::json {

Error TextReader::peekInvalidType(std::string_view wanted) {
  switch (peekOrNull()) {
    case 'n':
      eat();
      parseIdent("ull");
      return invalidType("null", wanted);
    case 't':
      eat();
      parseIdent("rue");
      return invalidType("boolean `true`", wanted);
    case 'f':
      eat();
      parseIdent("alse");
      return invalidType("boolean `false`", wanted);
    case '-':
      eat();
      return invalidType(unexpected(parseNumber(false)), wanted);
    case '"': {
      eat();
      std::string text;
      parseString(text);
      return invalidType(unexpectedString(text), wanted);
    }
    case '[':
      return invalidType("sequence", wanted);
    case '{':
      return invalidType("map", wanted);
    default:
      if (peekOrNull() >= '0' && peekOrNull() <= '9')
        return invalidType(unexpected(parseNumber(true)), wanted);
      raisePeek(Syntax::ExpectedSomeValue);
  }
}

// ---- field values ----------------------------------------------------------------------------

std::string TextReader::readString(std::string_view wanted) {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingValue);
  if (*c != '"') throw ReadError(fixPosition(peekInvalidType(wanted)));
  eat();
  std::string out;
  parseString(out);
  return out;
}

std::optional<std::string> TextReader::readOptionalString(std::string_view wanted) {
  if (parseWhitespace() == 'n') {
    eat();
    parseIdent("ull");
    return std::nullopt;
  }
  return readString(wanted);
}

std::int32_t TextReader::numberToI32(const Number& n) const {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(n.u);
      throw ReadError(fixPosition(invalidValue(unexpected(n), "i32")));
    case Number::Kind::I64:
      if (n.i >= lo && n.i <= hi) return static_cast<std::int32_t>(n.i);
      throw ReadError(fixPosition(invalidValue(unexpected(n), "i32")));
    case Number::Kind::F64:
      break;
  }
  throw ReadError(fixPosition(invalidType(unexpected(n), "i32")));
}

std::int32_t TextReader::readI32() {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingValue);
  if (*c == '-') {
    eat();
    return numberToI32(parseNumber(false));
  }
  if (*c >= '0' && *c <= '9') return numberToI32(parseNumber(true));
  throw ReadError(fixPosition(peekInvalidType("i32")));
}

std::optional<std::int32_t> TextReader::readOptionalI32() {
  if (parseWhitespace() == 'n') {
    eat();
    parseIdent("ull");
    return std::nullopt;
  }
  return readI32();
}

bool TextReader::readBool() {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingValue);
  if (*c == 't' || *c == 'f') {
    eat();
    parseIdent(*c == 't' ? "rue" : "alse");
    return *c == 't';
  }
  throw ReadError(fixPosition(peekInvalidType("a boolean")));
}

std::optional<bool> TextReader::readOptionalBool() {
  if (parseWhitespace() == 'n') {
    eat();
    parseIdent("ull");
    return std::nullopt;
  }
  return readBool();
}

// ---- arrays and objects ----------------------------------------------------------------------

void TextReader::enterNested() {
  if (--remainingDepth_ == 0) raisePeek(Syntax::RecursionLimitExceeded);
  eat();
}

std::optional<std::string> TextReader::MemberCursor::nextKey() {
  auto c = reader_.parseWhitespace();
  if (!c) reader_.raisePeek(Syntax::EofWhileParsingObject);
  if (*c == '}') return std::nullopt;
  if (*c == ',' && !first_) {
    reader_.eat();
    c = reader_.parseWhitespace();
  } else if (!first_) {
    reader_.raisePeek(Syntax::ExpectedObjectCommaOrEnd);
  }
  first_ = false;
  if (!c) reader_.raisePeek(Syntax::EofWhileParsingValue);
  if (*c == '}') reader_.raisePeek(Syntax::TrailingComma);
  if (*c != '"') reader_.raisePeek(Syntax::KeyMustBeAString);
  reader_.eat();
  std::string key;
  reader_.parseString(key);
  return key;
}

void TextReader::MemberCursor::colon() {
  auto c = reader_.parseWhitespace();
  if (!c) reader_.raisePeek(Syntax::EofWhileParsingObject);
  if (*c != ':') reader_.raisePeek(Syntax::ExpectedColon);
  reader_.eat();
}

bool TextReader::ElementCursor::next() {
  auto c = reader_.parseWhitespace();
  if (!c) reader_.raisePeek(Syntax::EofWhileParsingList);
  if (*c == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (*c != ',') reader_.raisePeek(Syntax::ExpectedListCommaOrEnd);
  reader_.eat();
  c = reader_.parseWhitespace();
  if (!c) reader_.raisePeek(Syntax::EofWhileParsingValue);
  if (*c == ']') reader_.raisePeek(Syntax::TrailingComma);
  return true;
}

void TextReader::endSeq() {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingList);
  if (*c == ']') {
    eat();
    return;
  }
  if (*c == ',') {
    eat();
    raisePeek(parseWhitespace() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
  }
  raisePeek(Syntax::TrailingCharacters);
}

void TextReader::endMap() {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingObject);
  if (*c == '}') {
    eat();
    return;
  }
  raisePeek(*c == ',' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
}

bool TextReader::openStruct(std::string_view wanted) {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingValue);
  if (*c != '{' && *c != '[') throw ReadError(fixPosition(peekInvalidType(wanted)));
  enterNested();
  return *c == '{';
}

void TextReader::closeStruct(bool object, const std::optional<Error>& failure) {
  ++remainingDepth_;
  try {
    if (object) {
      endMap();
    } else {
      endSeq();
    }
  } catch (const ReadError&) {
    if (!failure) throw;
  }
  if (failure) throw ReadError(fixPosition(*failure));
}

Value TextReader::readArray() {
  enterNested();
  Value::Array items;
  ElementCursor elements(*this);
  while (elements.next()) items.push_back(readValue());
  ++remainingDepth_;
  endSeq();
  return Value(std::move(items));
}

Value TextReader::readObject() {
  enterNested();
  Value::Object members;
  MemberCursor cursor(*this);
  while (auto key = cursor.nextKey()) {
    cursor.colon();
    members.insert_or_assign(std::move(*key), readValue());
  }
  ++remainingDepth_;
  endMap();
  return Value(std::move(members));
}

Value TextReader::readValue() {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingValue);
  switch (*c) {
    case 'n':
      eat();
      parseIdent("ull");
      return Value(nullptr);
    case 't':
      eat();
      parseIdent("rue");
      return Value(true);
    case 'f':
      eat();
      parseIdent("alse");
      return Value(false);
    case '-':
      eat();
      return Value(parseNumber(false));
    case '"': {
      eat();
      std::string text;
      parseString(text);
      return Value(std::move(text));
    }
    case '[':
      return readArray();
    case '{':
      return readObject();
    default:
      if (*c >= '0' && *c <= '9') return Value(parseNumber(true));
      raisePeek(Syntax::ExpectedSomeValue);
  }
}

}  // namespace vm::shell::json
