#pragma once
// Errors of the shell's JSON reader. Their texts are fixed: they travel inside the bridge's 400
// replies and the page commands' refusals, and callers on the other side match them.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vm::shell::json {

struct Error {
  std::string message;   // the fault, without position
  std::size_t line = 0;  // 0: the error carries no position (value form)
  std::size_t column = 0;

  // "… at line L column C" when positioned, else the bare message.
  std::string text() const;
};

// The reader's syntax faults.
enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view syntaxText(Syntax code);

// Data faults; {found} is a description from `unexpected()` (value.h).
Error invalidType(std::string_view found, std::string_view wanted);
Error invalidValue(std::string_view found, std::string_view wanted);
Error invalidLength(std::size_t length, std::string_view wanted);
Error missingField(std::string_view name);
Error duplicateField(std::string_view name);

// Carries an Error through a reader's nested calls; never leaves this module's entry points.
class ReadError : public std::exception {
 public:
  explicit ReadError(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }
  Error& error() { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  Error error_;
};

// A read record or the reader's error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// Runs `read` and turns a ReadError into a Result error.
template <class T, class F>
Result<T> capture(F&& read) {
  try {
    return Result<T>(read());
  } catch (const ReadError& e) {
    return Result<T>(e.error());
  }
}

}  // namespace vm::shell::json
