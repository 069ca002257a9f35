#include "shell/json/error.h"

namespace vm::shell::json {

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string_view syntaxText(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::ExpectedDoubleQuote:
      return "expected `\"`";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

Error invalidType(std::string_view found, std::string_view wanted) {
  return Error{"invalid type: " + std::string(found) + ", expected " + std::string(wanted)};
}

Error invalidValue(std::string_view found, std::string_view wanted) {
  return Error{"invalid value: " + std::string(found) + ", expected " + std::string(wanted)};
}

Error invalidLength(std::size_t length, std::string_view wanted) {
  return Error{"invalid length " + std::to_string(length) + ", expected " + std::string(wanted)};
}

Error missingField(std::string_view name) {
  return Error{"missing field `" + std::string(name) + "`"};
}

Error duplicateField(std::string_view name) {
  return Error{"duplicate field `" + std::string(name) + "`"};
}

}  // namespace vm::shell::json
