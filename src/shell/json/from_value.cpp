#include "shell/json/from_value.h"

#include <limits>

namespace vm::shell::json {

void failInvalidType(const Value& found, std::string_view wanted) {
  throw ReadError(invalidType(unexpected(found), wanted));
}

std::string stringFrom(const Value& value, std::string_view wanted) {
  if (!value.isString()) failInvalidType(value, wanted);
  return value.asString();
}

std::optional<std::string> optionalStringFrom(const Value& value, std::string_view wanted) {
  if (value.isNull()) return std::nullopt;
  return stringFrom(value, wanted);
}

std::int32_t i32From(const Value& value) {
  if (!value.isNumber()) failInvalidType(value, "i32");
  const Number& n = value.asNumber();
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (n.kind == Number::Kind::F64) failInvalidType(value, "i32");
  if (n.kind == Number::Kind::U64 && n.u <= static_cast<std::uint64_t>(hi))
    return static_cast<std::int32_t>(n.u);
  if (n.kind == Number::Kind::I64 && n.i >= lo && n.i <= hi) return static_cast<std::int32_t>(n.i);
  throw ReadError(invalidValue(unexpected(n), "i32"));
}

std::optional<std::int32_t> optionalI32From(const Value& value) {
  if (value.isNull()) return std::nullopt;
  return i32From(value);
}

bool boolFrom(const Value& value) {
  if (!value.isBool()) failInvalidType(value, "a boolean");
  return value.asBool();
}

std::optional<bool> optionalBoolFrom(const Value& value) {
  if (value.isNull()) return std::nullopt;
  return boolFrom(value);
}

}  // namespace vm::shell::json
