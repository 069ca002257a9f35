// Checking and dropping a value the record does not use, without building it. Iterative with an
// explicit stack of open brackets, so deep nesting costs no native stack; the depth limit still
// applies, counted together with the record's own nesting.
#include "shell/json/reader.h"

namespace vm::shell::json {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

void TextReader::ignoreExponent() {
  eat();
  if (peekOrNull() == '+' || peekOrNull() == '-') eat();
  if (!isDigit(next().value_or('\0'))) raise(Syntax::InvalidNumber);
  scanDigits();
}

void TextReader::ignoreNumber() {
  char first = next().value_or('\0');
  if (first == '0') {
    if (isDigit(peekOrNull())) raisePeek(Syntax::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    scanDigits();
  } else {
    raise(Syntax::InvalidNumber);
  }
  if (peekOrNull() == '.') {
    eat();
    if (!isDigit(peekOrNull())) raisePeek(Syntax::InvalidNumber);
    scanDigits();
  }
  if (peekOrNull() == 'e' || peekOrNull() == 'E') ignoreExponent();
}

void TextReader::skipKey() {
  auto c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingObject);
  if (*c != '"') raisePeek(Syntax::KeyMustBeAString);
  eat();
  ignoreString();
  c = parseWhitespace();
  if (!c) raisePeek(Syntax::EofWhileParsingObject);
  if (*c != ':') raisePeek(Syntax::ExpectedColon);
  eat();
}

void TextReader::skipValue() {
  std::string stack;  // open brackets below the innermost one
  std::optional<char> enclosing;
  for (;;) {
    auto c = parseWhitespace();
    if (!c) raisePeek(Syntax::EofWhileParsingValue);
    std::optional<char> opened;
    switch (*c) {
      case 'n':
        eat();
        parseIdent("ull");
        break;
      case 't':
        eat();
        parseIdent("rue");
        break;
      case 'f':
        eat();
        parseIdent("alse");
        break;
      case '-':
        eat();
        ignoreNumber();
        break;
      case '"':
        eat();
        ignoreString();
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(*std::exchange(enclosing, std::nullopt));
        if (static_cast<int>(stack.size()) + 1 >= remainingDepth_)
          raisePeek(Syntax::RecursionLimitExceeded);
        eat();
        opened = *c;
        break;
      default:
        if (!isDigit(*c)) raisePeek(Syntax::ExpectedSomeValue);
        ignoreNumber();
    }

    bool acceptComma = true;
    char frame;
    if (opened) {
      acceptComma = false;
      frame = *opened;
    } else if (enclosing) {
      frame = *std::exchange(enclosing, std::nullopt);
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
    } else {
      return;
    }

    for (;;) {
      auto p = parseWhitespace();
      if (!p) raisePeek(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
      if (*p == ',' && acceptComma) {
        eat();
        break;
      }
      bool closes = (*p == ']' && frame == '[') || (*p == '}' && frame == '{');
      if (!closes) {
        if (acceptComma) {
          raisePeek(frame == '[' ? Syntax::ExpectedListCommaOrEnd
                                 : Syntax::ExpectedObjectCommaOrEnd);
        }
        break;
      }
      eat();
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      acceptComma = true;
    }
    if (frame == '{') skipKey();
    enclosing = frame;
  }
}

}  // namespace vm::shell::json
