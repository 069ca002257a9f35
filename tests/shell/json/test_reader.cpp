#include "shell/json/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vm::shell::json {
namespace {

std::string errorOf(std::string_view text) {
  auto r = parseValue(text);
  return r.ok() ? std::string("ok") : r.error().text();
}

TEST(ShellJsonReader, SyntaxFaultsCarryFixedTextsAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(ShellJsonReader, DepthLimitCountsTheOutermostLevel) {
  EXPECT_EQ(errorOf(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(errorOf(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(errorOf(mixed), "recursion limit exceeded at line 1 column 384");
}

TEST(ShellJsonReader, BuildsTheTreeWithNumberKindsAndSortedMembers) {
  auto r = parseValue(
      R"({"b":[1,-2,-0,1.5,18446744073709551616,-9223372036854775808],"a":"\u00e9\ud83d\ude00","b2":null,"a":true})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& object = r->asObject();
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(object.begin()->first, "a");
  EXPECT_EQ(object.begin()->second, Value(true));  // a later duplicate replaces the earlier
  const auto& items = r->find("b")->asArray();
  EXPECT_EQ(items[0].asNumber(), Number::fromU64(1));
  EXPECT_EQ(items[1].asNumber(), Number::fromI64(-2));
  EXPECT_EQ(items[2].asNumber().kind, Number::Kind::F64);
  EXPECT_TRUE(std::signbit(items[2].asNumber().f));
  EXPECT_EQ(items[3].asNumber(), Number::fromF64(1.5));
  EXPECT_EQ(items[4].asNumber().kind, Number::Kind::F64);
  EXPECT_EQ(items[5].asNumber(), Number::fromI64(INT64_MIN));
  auto s = parseValue(R"("\u00e9\ud83d\ude00\/\b")");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->asString(), "\xc3\xa9\xf0\x9f\x98\x80/\b");
}

TEST(ShellJsonReader, SkippedValuesAreCheckedForSyntax) {
  auto skip = [](std::string_view text) {
    auto r = readText<int>(text, [](TextReader& reader) {
      reader.skipValue();
      return 0;
    });
    return r.ok() ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(skip(R"({"a":[1,{"b":"\n"},-2.5e3],"c":{}})"), "ok");
  EXPECT_EQ(skip("[1,]"), "expected value at line 1 column 4");
  EXPECT_EQ(skip("{\"a\":1,}"), "key must be a string at line 1 column 8");
  EXPECT_EQ(skip("[1 2]"), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(skip("[\"a"), "EOF while parsing a string at line 1 column 3");
  EXPECT_EQ(skip(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip(std::string(127, '[') + std::string(127, ']')), "ok");
}

TEST(ShellJsonReader, FieldReadersReportTypeAndValueFaults) {
  auto i32 = [](std::string_view text) {
    auto r = readText<int>(text, [](TextReader& reader) { return reader.readI32(); });
    return r.ok() ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(i32("-2147483648"), "-2147483648");
  EXPECT_EQ(i32("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(i32("1.0"), "invalid type: floating point `1.0`, expected i32 at line 1 column 3");
  EXPECT_EQ(i32("1e2"), "invalid type: floating point `100.0`, expected i32 at line 1 column 3");
  EXPECT_EQ(i32("-0"), "invalid type: floating point `-0.0`, expected i32 at line 1 column 2");
  EXPECT_EQ(i32("\"5\""), "invalid type: string \"5\", expected i32 at line 1 column 3");
  EXPECT_EQ(i32(" [1]"), "invalid type: sequence, expected i32 at line 1 column 1");
  EXPECT_EQ(i32("null"), "invalid type: null, expected i32 at line 1 column 4");
  auto str = [](std::string_view text) {
    auto r = readText<std::string>(text, [](TextReader& reader) { return reader.readString(); });
    return r.ok() ? *r : r.error().text();
  };
  EXPECT_EQ(str("true"), "invalid type: boolean `true`, expected a string at line 1 column 4");
  EXPECT_EQ(str("{}"), "invalid type: map, expected a string at line 1 column 0");
  EXPECT_EQ(str("-99999999999999999999"),
            "invalid type: floating point `-1e20`, expected a string at line 1 column 21");
}

}  // namespace
}  // namespace vm::shell::json
