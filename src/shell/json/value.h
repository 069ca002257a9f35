#pragma once
// The small value tree the shell reads page-command arguments into. Objects keep each name once,
// in ascending byte order of the names (a later duplicate replaces the earlier value), which
// decides the order in which records read from a value report their faults.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/text/json.h"

namespace vm::shell::json {

// A JSON number as read: a non-negative integer as U64, a negative one as I64, anything with a
// fraction or exponent, negative zero, or an integer beyond 64 bits as F64.
struct Number {
  enum class Kind { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number fromU64(std::uint64_t v) { return {Kind::U64, v, 0, 0}; }
  static Number fromI64(std::int64_t v) { return {Kind::I64, 0, v, 0}; }
  static Number fromF64(double v) { return {Kind::F64, 0, 0, v}; }
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}                         // NOLINT
  Value(bool b) : data_(b) {}                      // NOLINT
  Value(Number n) : data_(n) {}                    // NOLINT
  Value(std::string s) : data_(std::move(s)) {}    // NOLINT
  Value(const char* s) : data_(std::string(s)) {}  // NOLINT
  Value(Array a) : data_(std::move(a)) {}          // NOLINT
  Value(Object o) : data_(std::move(o)) {}         // NOLINT

  Type type() const { return static_cast<Type>(data_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }

  bool asBool() const { return std::get<bool>(data_); }
  const Number& asNumber() const { return std::get<Number>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }
  const Array& asArray() const { return std::get<Array>(data_); }
  Array& asArray() { return std::get<Array>(data_); }
  const Object& asObject() const { return std::get<Object>(data_); }
  Object& asObject() { return std::get<Object>(data_); }

  // The member `name` of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view name) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

// What a fault found, for "invalid type: {found}, …": null, boolean `true`, integer `5`,
// floating point `1.0`, string "…", sequence, map.
std::string unexpected(const Value& value);
std::string unexpected(const Number& number);
std::string unexpectedString(std::string_view text);

// The shortest text that reads back to the same double, with ".0" after whole values of ordinary
// size and an exponent for very large or small ones (1.0, 100.0, -0.0, 1e20, 1.5e-7).
std::string formatFloat(double value);

// For passing a read value on to code that speaks vm::Json (members keep the byte order).
Json toJson(const Value& value);

}  // namespace vm::shell::json
