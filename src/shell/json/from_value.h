#pragma once
// Reading record fields from an already parsed value (a page command's argument). Errors carry
// no position. Each function throws ReadError; wrap a record's reading with `capture` (error.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json/error.h"
#include "shell/json/value.h"

namespace vm::shell::json {

[[noreturn]] void failInvalidType(const Value& found, std::string_view wanted);

std::string stringFrom(const Value& value, std::string_view wanted = "a string");
std::optional<std::string> optionalStringFrom(const Value& value,
                                              std::string_view wanted = "a string");
std::int32_t i32From(const Value& value);
std::optional<std::int32_t> optionalI32From(const Value& value);
bool boolFrom(const Value& value);
std::optional<bool> optionalBoolFrom(const Value& value);

// Array form of a record with `fields` fields: fewer elements fail with
// "invalid length n, expected {shortWanted}" after reading them; more with
// "invalid length n, expected fewer elements in array" after reading the first `fields`.
// `readElement(i, value)` reads one element.
template <class ReadElement>
void readArrayForm(const Value::Array& items, std::size_t fields, std::string_view shortWanted,
                   ReadElement&& readElement) {
  for (std::size_t i = 0; i < fields; ++i) {
    if (i == items.size()) throw ReadError(invalidLength(i, shortWanted));
    readElement(i, items[i]);
  }
  if (items.size() > fields)
    throw ReadError(invalidLength(items.size(), "fewer elements in array"));
}

}  // namespace vm::shell::json
