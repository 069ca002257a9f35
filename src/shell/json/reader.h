#pragma once
// The shell's streaming JSON reader over text. It reads records straight from a request body,
// field by field, and reports the first fault with the line and column at which reading stopped
// (columns count bytes of the line up to and including the last byte examined).
//
// Every read function throws ReadError; entry points wrap them with `capture` (error.h) so that
// no exception leaves the module.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json/error.h"
#include "shell/json/value.h"

namespace vm::shell::json {

class TextReader {
 public:
  // Arrays and objects may nest this deep, the outermost counted, minus one.
  static constexpr int kDepthLimit = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Any JSON value into the tree (objects sorted, a later duplicate name replaces the earlier).
  Value readValue();
  // Only white space may follow the value read.
  void end();

  // A record that may stand as an object or as an array of its fields. `wanted` names it in a
  // type error ("struct X"). `onObject(MemberCursor&)` / `onArray(ElementCursor&)` read the
  // members; a fault they raise without position is placed where the record's reading stopped.
  class MemberCursor;
  class ElementCursor;
  template <class T, class OnObject, class OnArray>
  T readStruct(std::string_view wanted, OnObject&& onObject, OnArray&& onArray);

  // Field values. `wanted` names the expectation in a type or value error.
  std::string readString(std::string_view wanted = "a string");
  std::optional<std::string> readOptionalString(std::string_view wanted = "a string");
  std::int32_t readI32();
  std::optional<std::int32_t> readOptionalI32();
  bool readBool();
  std::optional<bool> readOptionalBool();
  // Checks any value's syntax (depth limit included) and drops it.
  void skipValue();

  // A fault found by the record's own rules (missing or duplicate field): thrown without
  // position, the record reader places it.
  [[noreturn]] static void fail(Error error);

 private:
  enum class Scalar { Null, True, False };
  struct Position {
    std::size_t line;
    std::size_t column;
  };

  std::optional<char> parseWhitespace();
  std::optional<char> peek() const;
  char peekOrNull() const;
  void eat() { ++index_; }
  std::optional<char> next();

  Position positionOf(std::size_t index) const;
  [[noreturn]] void raise(Syntax code) const;      // at the bytes consumed
  [[noreturn]] void raisePeek(Syntax code) const;  // including the byte looked at
  Error fixPosition(Error error) const;

  void parseIdent(std::string_view rest);
  Number parseNumber(bool positive);
  Number finishNumber(std::size_t start, bool positive, std::uint64_t significand, bool overflow);
  void scanDigits();
  void ignoreNumber();  // after the minus sign, if any
  void ignoreExponent();
  void skipKey();
  void parseString(std::string& out);  // after the opening quote
  void ignoreString();
  void parseEscape(std::string& out);
  void ignoreEscape();
  std::uint16_t decodeHexEscape();
  void checkUtf8(std::size_t start, std::size_t end) const;
  Error peekInvalidType(std::string_view wanted);
  std::int32_t numberToI32(const Number& n) const;

  void enterNested();
  Value readArray();
  Value readObject();
  bool openStruct(std::string_view wanted);
  void closeStruct(bool object, const std::optional<Error>& failure);
  void endSeq();
  void endMap();

 public:
  // Walks an object's members; the caller reads each value after `colon()` or skips it.
  class MemberCursor {
   public:
    explicit MemberCursor(TextReader& reader) : reader_(reader) {}
    // The next member name, decoded; nullopt at the closing brace (left for the caller).
    std::optional<std::string> nextKey();
    void colon();

   private:
    TextReader& reader_;
    bool first_ = true;
  };

  // Walks an array's elements; the caller reads each element after `next()` says there is one.
  class ElementCursor {
   public:
    explicit ElementCursor(TextReader& reader) : reader_(reader) {}
    bool next();

   private:
    TextReader& reader_;
    bool first_ = true;
  };

 private:
  std::string_view text_;
  std::size_t index_ = 0;
  int remainingDepth_ = kDepthLimit;
};

template <class T, class OnObject, class OnArray>
T TextReader::readStruct(std::string_view wanted, OnObject&& onObject, OnArray&& onArray) {
  const bool object = openStruct(wanted);
  std::optional<T> out;
  std::optional<Error> failure;
  try {
    if (object) {
      MemberCursor members(*this);
      out.emplace(onObject(members));
    } else {
      ElementCursor elements(*this);
      out.emplace(onArray(elements));
    }
  } catch (const ReadError& e) {
    failure = e.error();
  }
  closeStruct(object, failure);
  return std::move(*out);
}

// Reads one whole document with `read(TextReader&)`, then requires the end of the text.
template <class T, class F>
Result<T> readText(std::string_view text, F&& read) {
  return capture<T>([&]() -> T {
    TextReader reader(text);
    T value = read(reader);
    reader.end();
    return value;
  });
}

// Parses one JSON document into the value tree.
Result<Value> parseValue(std::string_view text);

}  // namespace vm::shell::json
