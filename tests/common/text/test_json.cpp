#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text/json.h"

using vm::Json;
namespace json = vm::json;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Json, DumpPrintsNumbersAsJavaScriptDoes) {
  struct Case {
    Json value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {2.0, "2"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.5, "0.5"},
      {-0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {Json::array({1.0, 2.5, nullptr, true}), "[1,2.5,null,true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.want);
}

TEST(Json, DumpEscapesStringsLikeJsonStringify) {
  EXPECT_EQ(json::dump("\"\\\b\f\n\r\t\x01\x1f\x7f/"), R"("\"\\\b\f\n\r\t\u0001\u001f)"
                                                       "\x7f"
                                                       R"(/")");
  EXPECT_EQ(json::dump("şö€\xF0\x9F\x98\x80"), "\"şö€\xF0\x9F\x98\x80\"");
  EXPECT_EQ(json::dump(std::string("a\0b", 3)), R"("a\u0000b")");
  const std::string run(40, 'r');
  EXPECT_EQ(json::dump("\n" + run + "\"\"" + run + "\\"),
            "\"\\n" + run + "\\\"\\\"" + run + "\\\\\"");
  // Invalid bytes, in values and keys, are replaced rather than failing the whole dump.
  Json bad = Json::object();
  bad["k\xFF"] = "v\xC0\xAF";
  EXPECT_EQ(json::dump(bad), "{\"k" + kFFFD + "\":\"v" + kFFFD + kFFFD + "\"}");
}

TEST(Json, DumpKeepsInsertionOrderAndIndentsLikeStringify) {
  Json v = Json::object();
  v["z"] = Json::array({1, Json::object({{"b", Json::object()}})});
  v["a"] = Json::array();
  EXPECT_EQ(json::dump(v), R"({"z":[1,{"b":{}}],"a":[]})");
  EXPECT_EQ(json::dump(v, 2),
            "{\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"a\": []\n"
            "}");
  EXPECT_EQ(json::dump(Json::object(), 2), "{}");
  EXPECT_EQ(json::dump(Json::array({1}), 0), "[1]");
  EXPECT_EQ(json::dump(Json::array({1}), 40), "[\n          1\n]");  // clamped to 10
}

TEST(Json, UndefinedMembersAreLeftOutLikeStringify) {
  Json v = Json::object();
  v["a"] = json::undefined();
  EXPECT_EQ(json::dump(v), "{}");
  v["b"] = 1;
  v["c"] = json::undefined();
  v["d"] = Json::array({json::undefined()});
  EXPECT_EQ(json::dump(v), R"({"b":1,"d":[null]})");
  EXPECT_EQ(json::dump(v, 1), "{\n \"b\": 1,\n \"d\": [\n  null\n ]\n}");
  EXPECT_TRUE(json::isUndefined(json::undefined()));
  EXPECT_FALSE(json::isUndefined(Json()));
}

TEST(Json, LoneSurrogateEscapesAreKeptInvalidBytesReplaced) {
  const std::string kD800 = "\xED\xA0\x80";  // WTF-8
  const std::string kDFFF = "\xED\xBF\xBF";
  const std::string kFDD0 = "\xEF\xB7\x90";
  struct Case {
    std::string text;
    std::string want;     // the parsed text; empty: not JSON
    std::string written;  // what dump writes back; empty: the input itself
  };
  const std::vector<Case> cases = {
      {R"("\ud800")", kD800, ""},
      {R"("s\ud800x")", "s" + kD800 + "x", ""},
      {R"("\udc00x")", "\xED\xB0\x80x", ""},
      {R"("\uDFFF")", kDFFF, R"("\udfff")"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d\u0041")", std::string("\xED\xA0\xBD") + "A", R"("\ud83dA")"},
      {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80", "\"\\ud83d\xF0\x9F\x98\x80\""},
      {R"("\udc00\ud800")", "\xED\xB0\x80" + kD800, ""},
      {R"("\\ud800")", "\\ud800", ""},  // an escaped backslash, not an escape
      {R"("\"\ud800")", "\"" + kD800, ""},
      {R"("x\ud800\")", "", ""},  // ends in an escape of the closing quote: not JSON
      // The private spelling of the reader must not leak: U+FDD0 and U+E000 of the text itself.
      {"\"" + kFDD0 + "\\uFDD0\\ue000" + kFDD0 + "\\ud800\"",
       kFDD0 + kFDD0 + "\xEE\x80\x80" + kFDD0 + kD800,
       "\"" + kFDD0 + kFDD0 + "\xEE\x80\x80" + kFDD0 + "\\ud800\""},
      // Invalid bytes of the text itself, a raw surrogate's three bytes included, are replaced.
      {std::string("\"a\xFF") + "b\"", "a" + kFFFD + "b", "\"a" + kFFFD + "b\""},
      {"\"" + kD800 + "\"", kFFFD + kFFFD + kFFFD, "\"" + kFFFD + kFFFD + kFFFD + "\""},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(v) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->get<std::string>(), c.want) << c.text;
    EXPECT_EQ(json::dump(*v), c.written.empty() ? c.text : c.written) << c.text;
  }
  auto keyed = json::parse(R"({"\udfff":1,"id":"s\ud800x","n":[5,"\udbff"]})");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->contains(kDFFF));
  EXPECT_EQ(json::dump(*keyed), R"({"\udfff":1,"id":"s\ud800x","n":[5,"\udbff"]})");
  EXPECT_EQ(
      json::withoutLoneSurrogates(*keyed),
      Json::parse("{\"" + kFFFD + "\":1,\"id\":\"s" + kFFFD + "x\",\"n\":[5,\"" + kFFFD + "\"]}"));
  // Keys that become equal keep the first one's place and the last one's value.
  auto clash = json::parse(R"({"\ud800":1,"a":{"\udc00b":2,"\ufffdb":3},"\ufffd":4})");
  ASSERT_TRUE(clash);
  EXPECT_EQ(json::dump(json::withoutLoneSurrogates(*clash)),
            "{\"" + kFFFD + "\":4,\"a\":{\"" + kFFFD + "b\":3}}");
  // Valid text and invalid bytes in what the program writes stay as they were.
  EXPECT_EQ(json::dump(Json("한국어 \xED\x9F\xBF")), "\"한국어 \xED\x9F\xBF\"");  // U+D7FF
  EXPECT_EQ(json::dump(Json("\xED\xA0")), "\"" + kFFFD + kFFFD + "\"");
}

TEST(Json, ParseRefusesWhatJsonParseRefuses) {
  const std::vector<std::string> bad = {
      "",        "  ",   "\xEF\xBB\xBF{}", "{} x",     "1 2",
      "{/*c*/}", "[1,]", "{'a':1}",        "\"a\nb\"", "01",
      "NaN",     "[1",   "\x01 1",         "\u00A01",
  };
  for (const auto& text : bad) {
    std::string error;
    EXPECT_FALSE(json::parse(text, error)) << testing::PrintToString(text);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(json::parse(" \t\r\n{}\n "));
}

TEST(Json, ParseKeepsKeyOrderAndLastDuplicateWins) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"b":3,"a":2})");
}

TEST(Json, ParseHandlesObjectsWithVeryManyKeys) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"last\"}";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 100000u);
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ((*v)["k5"], "last");
  EXPECT_EQ((*v)["k99999"], 99999);
}

TEST(Json, ParseKeepsInt64IntegersAndMakesTheRestDouble) {
  auto v = json::parse(
      "[9223372036854775807,9223372036854775808,18446744073709551616,-9223372036854775808,"
      "1.0,1e2,-0]");
  ASSERT_TRUE(v);
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_integer() && !a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(a[1].is_number_float());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(json::asSafeInteger(a[5]), 100);
  EXPECT_EQ(json::dump(a[6]), "0");
}

TEST(Json, ParseReadsOverflowingNumbersAsInfinityLikeJsonParse) {
  auto v = json::parse(R"([1, -1e400, {"1e400": 1e400}, 1e-400, 2e308, 3])");
  ASSERT_TRUE(v);
  const Json& a = *v;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1].get<double>(), -inf);
  EXPECT_EQ(a[2]["1e400"].get<double>(), inf);
  EXPECT_EQ(a[3].get<double>(), 0.0);
  EXPECT_EQ(a[4].get<double>(), inf);
  EXPECT_EQ(a[5], 3);
  EXPECT_EQ(json::dump(a), R"([1,null,{"1e400":null},0,null,3])");
  EXPECT_FALSE(json::parse("01e400"));
  EXPECT_FALSE(json::parse("1e400x"));
  EXPECT_FALSE(json::parse("[1e400"));
}

TEST(Json, RefusesNestingDeeperThanTheWalkersCanTake) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  std::string error;
  EXPECT_FALSE(json::parse(deep, error));
  const std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(json::parse(fine));
  // Brackets inside strings do not count.
  const std::string inString = "\"" + std::string(5000, '[') + "\"";
  EXPECT_TRUE(json::parse(inString));
}

// A reader of any depth for callers that read only the top of a document: deeper containers
// come back empty, with the same refusals and the same reading of texts and numbers as parse().
TEST(Json, ParseShallowReadsAnyDepthAndKeepsOnlyTheTop) {
  std::string error;
  const std::string deep = R"({"a":"x","b":{"c":"\ud800","d":)" + std::string(200000, '[') +
                           std::string(200000, ']') + R"(,"e":1e999},"f":[{"g":1}]})";
  const auto top = json::parseShallow(deep, 2, error);
  ASSERT_TRUE(top) << error;
  EXPECT_EQ(json::dump(*top), R"({"a":"x","b":{"c":"\ud800","d":[],"e":null},"f":[{}]})");
  EXPECT_TRUE(std::isinf((*top)["b"]["e"].get<double>()));
  EXPECT_EQ(json::dump(*json::parseShallow(R"({"k":[1,{"x":2}],"k":3})", 1, error)), R"({"k":3})");
  for (const std::string& bad : {std::string(100000, '[') + std::string(99999, ']'),
                                std::string("\xEF\xBB\xBF{}"), std::string("{} x")}) {
    EXPECT_FALSE(json::parseShallow(bad, 2, error));
  }
  // parse() itself still refuses what its walkers cannot take.
  EXPECT_FALSE(json::parse(deep));
}

TEST(Json, BigFrameRoundTrips) {
  Json frame = Json::object();
  frame["t"] = "term_out";
  Json items = Json::array();
  for (int i = 0; i < 20000; ++i) {
    items.push_back(Json::object(
        {{"n", i}, {"s", "satır \"" + std::to_string(i) + "\"\n\t\\"}, {"f", i / 4.0}}));
  }
  frame["items"] = items;
  const std::string text = json::dump(frame);
  auto back = json::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame);
  EXPECT_EQ(json::dump(*back), text);
}

TEST(Json, SafeIntegerAndAccessors) {
  EXPECT_TRUE(json::isSafeInteger(Json(5)));
  EXPECT_TRUE(json::isSafeInteger(Json(5.0)));
  EXPECT_TRUE(json::isSafeInteger(Json(9007199254740991.0)));
  EXPECT_TRUE(json::isSafeInteger(Json(std::int64_t{-9007199254740991})));
  EXPECT_FALSE(json::isSafeInteger(Json(std::int64_t{9007199254740992})));
  EXPECT_FALSE(json::isSafeInteger(Json(std::uint64_t{9007199254740992})));
  EXPECT_FALSE(json::isSafeInteger(Json(5.5)));
  EXPECT_FALSE(json::isSafeInteger(Json("5")));
  EXPECT_FALSE(json::isSafeInteger(Json(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(json::asSafeInteger(Json(-3.0)), -3);
  EXPECT_EQ(json::asNumber(Json(3)), 3.0);
  EXPECT_FALSE(json::asNumber(Json("3")));
  const Json o = {{"a", "x"}, {"b", 1}};
  EXPECT_EQ(json::getString(o, "a"), "x");
  EXPECT_FALSE(json::getString(o, "b"));
  EXPECT_FALSE(json::getString(o, "c"));
  EXPECT_FALSE(json::getString(Json::array(), "a"));
}

}  // namespace
