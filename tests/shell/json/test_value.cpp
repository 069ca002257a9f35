#include "shell/json/value.h"

#include <gtest/gtest.h>

#include "shell/json/from_value.h"
#include "shell/json/reader.h"

namespace vm::shell::json {
namespace {

TEST(ShellJsonValue, FloatsPrintShortestWithDecimalPointOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {0.001, "0.001"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.2345e30, "1.2345e30"},
      {-2.5, "-2.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatFloat(value), text);
}

TEST(ShellJsonValue, DescribesWhatWasFound) {
  EXPECT_EQ(unexpected(Value(nullptr)), "null");
  EXPECT_EQ(unexpected(Value(false)), "boolean `false`");
  EXPECT_EQ(unexpected(Value(Number::fromI64(-5))), "integer `-5`");
  EXPECT_EQ(unexpected(Value(Value::Array{})), "sequence");
  EXPECT_EQ(unexpected(Value(Value::Object{})), "map");
  EXPECT_EQ(unexpected(Value("a\"b\\\n\t\x01\xc2\xa0z")),
            "string \"a\\\"b\\\\\\n\\t\\u{1}\\u{a0}z\"");
}

TEST(ShellJsonValue, FieldReadersFromValuesCarryNoPosition) {
  auto fault = [](auto read) {
    try {
      read();
    } catch (const ReadError& e) {
      return e.error().text();
    }
    return std::string("ok");
  };
  EXPECT_EQ(fault([] { i32From(Value(Number::fromU64(2147483648u))); }),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(fault([] { i32From(*parseValue("-0")); }),
            "invalid type: floating point `-0.0`, expected i32");
  EXPECT_EQ(fault([] { stringFrom(Value(nullptr)); }), "invalid type: null, expected a string");
  EXPECT_EQ(fault([] { boolFrom(Value("x")); }), "invalid type: string \"x\", expected a boolean");
  EXPECT_FALSE(optionalI32From(Value(nullptr)).has_value());
  EXPECT_EQ(toJson(*parseValue(R"({"b":[1,-2,1.5],"a":null})")).dump(),
            R"({"a":null,"b":[1,-2,1.5]})");
}

}  // namespace
}  // namespace vm::shell::json
