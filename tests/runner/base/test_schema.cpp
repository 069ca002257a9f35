#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runner/base/jsregex.h"
#include "runner/base/schema.h"

using vm::Json;
namespace schema = vm::schema;

namespace {

const std::string kSmile = "\xF0\x9F\x98\x80";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string problemOf(const schema::Schema& s, const Json& input) {
  const schema::Result r = s.parse(input);
  EXPECT_FALSE(r.ok) << input.dump();
  return r.problem;
}

Json valueOf(const schema::Schema& s, const Json& input) {
  const schema::Result r = s.parse(input);
  EXPECT_TRUE(r.ok) << input.dump() << ": " << r.problem;
  return r.value;
}

TEST(Schema, ProblemsCarryThePathOfTheFirstFailure) {
  const auto s = schema::object({
      {"params", schema::object({{"path", schema::string().min(1)}})},
      {"steps", schema::array(schema::object({{"cmd", schema::string()}}))},
      {"env", schema::record(schema::string()).optional()},
  });
  EXPECT_EQ(problemOf(s, {{"params", {{"path", ""}}}, {"steps", Json::array()}}),
            "params.path: en az 1 karakter olmalı");
  EXPECT_EQ(problemOf(s, {{"params", {{"path", "a"}}},
                          {"steps", {{{"cmd", "a"}}, {{"cmd", "b"}}, {{"cmd", 3}}}}}),
            "steps[2].cmd: metin bekleniyordu");
  EXPECT_EQ(
      problemOf(s, {{"params", {{"path", "a"}}}, {"steps", Json::array()}, {"env", {{"HOME", 1}}}}),
      "env.HOME: metin bekleniyordu");
  EXPECT_EQ(problemOf(s, {{"steps", Json::array()}}), "params: gerekli alan eksik");
  EXPECT_EQ(problemOf(s, {{"params", {{"path", 1}}}, {"steps", 5}}),
            "params.path: metin bekleniyordu");  // first problem only
  EXPECT_EQ(problemOf(s, Json::array()), "nesne bekleniyordu");
  EXPECT_EQ(problemOf(schema::string(), 5), "metin bekleniyordu");
  EXPECT_EQ(problemOf(schema::array(schema::integer()), Json::array({1, "x"})),
            "[1]: tam sayı bekleniyordu");
}

TEST(Schema, UnknownFieldsDefaultsAndOptionalFields) {
  const auto fields = std::vector<std::pair<std::string, schema::Schema>>{
      {"id", schema::string()},
      {"model", schema::string().optional()},
      {"timeoutSec", schema::integer().withDefault(600)},
  };
  const Json input = {{"extra", true}, {"id", "x"}};
  EXPECT_EQ(valueOf(schema::object(fields), input), Json({{"id", "x"}, {"timeoutSec", 600}}));
  EXPECT_EQ(valueOf(schema::object(fields).passthrough(), input),
            Json({{"id", "x"}, {"timeoutSec", 600}, {"extra", true}}));
  EXPECT_EQ(problemOf(schema::object(fields).strict(), input), "extra: bilinmeyen alan");
  // Absent optional fields stay absent; present ones are checked.
  EXPECT_FALSE(valueOf(schema::object(fields), input).contains("model"));
  EXPECT_EQ(problemOf(schema::object(fields), {{"id", "x"}, {"model", nullptr}}),
            "model: metin bekleniyordu");
  EXPECT_EQ(valueOf(schema::object({{"m", schema::string().nullable()}}), {{"m", nullptr}}),
            Json({{"m", nullptr}}));
  EXPECT_TRUE(schema::string().optional().isOptional());
  EXPECT_TRUE(schema::string().withDefault("a").isOptional());
  EXPECT_FALSE(schema::string().isOptional());
}

TEST(Schema, IntegersAndNumbers) {
  const auto i = schema::integer();
  const Json five = valueOf(i, 5.0);
  EXPECT_TRUE(five.is_number_integer());
  EXPECT_EQ(five, 5);
  EXPECT_EQ(valueOf(i, -9007199254740991.0), -9007199254740991LL);
  for (const Json& bad : {Json(5.5), Json("5"), Json(9007199254740992.0), Json(true)}) {
    EXPECT_EQ(problemOf(i, bad), "tam sayı bekleniyordu") << bad.dump();
  }
  EXPECT_EQ(problemOf(schema::number(), std::numeric_limits<double>::quiet_NaN()),
            "sayı bekleniyordu");
  EXPECT_EQ(problemOf(schema::number(), "1"), "sayı bekleniyordu");
  EXPECT_EQ(valueOf(schema::number(), 1.5), 1.5);
}

TEST(Schema, LimitsHoldExactlyAtTheBoundary) {
  const auto id = schema::string().min(1).max(64);
  EXPECT_TRUE(id.parse(repeat(kSmile, 32)).ok);  // 64 UTF-16 units
  EXPECT_EQ(problemOf(id, repeat(kSmile, 32) + "a"), "en çok 64 karakter olmalı");
  EXPECT_EQ(problemOf(id, ""), "en az 1 karakter olmalı");
  EXPECT_TRUE(schema::string().maxCodePoints(2).parse(kSmile + kSmile).ok);
  EXPECT_FALSE(schema::string().maxCodePoints(1).parse(kSmile + kSmile).ok);
  EXPECT_FALSE(schema::string().minCodePoints(2).parse(kSmile).ok);

  const auto items = schema::array(schema::any()).max(500);
  EXPECT_TRUE(items.parse(Json(std::vector<int>(500, 0))).ok);
  EXPECT_EQ(problemOf(items, Json(std::vector<int>(501, 0))), "en çok 500 öğe olmalı");
  EXPECT_EQ(problemOf(schema::array(schema::any()).min(1), Json::array()), "en az 1 öğe olmalı");

  const auto turns = schema::integer().min(1).max(16);
  EXPECT_TRUE(turns.parse(1).ok);
  EXPECT_TRUE(turns.parse(16).ok);
  EXPECT_EQ(problemOf(turns, 0), "en az 1 olmalı");
  EXPECT_EQ(problemOf(turns, 17), "en çok 16 olmalı");
  const auto open = schema::number().gt(0).lt(1.5);
  EXPECT_EQ(problemOf(open, 0), "0 değerinden büyük olmalı");
  EXPECT_EQ(problemOf(open, 1.5), "1.5 değerinden küçük olmalı");
  EXPECT_TRUE(open.parse(1.25).ok);
}

TEST(Schema, ChecksRunTypeFirstThenInTheOrderAdded) {
  const auto maxFirst = schema::string().max(3).regex("^a");
  const auto regexFirst = schema::string().regex("^a").max(3);
  EXPECT_EQ(problemOf(maxFirst, "bbbb"), "en çok 3 karakter olmalı");
  EXPECT_EQ(problemOf(regexFirst, "bbbb"), "desene uymuyor");
  EXPECT_EQ(problemOf(regexFirst, 1), "metin bekleniyordu");
  const auto refined =
      schema::string()
          .refine([](const Json& v) -> std::optional<std::string> {
            if (v.get<std::string>() == "..") return "üst klasör olamaz";
            return std::nullopt;
          })
          .transform([](const Json& v) { return Json(v.get<std::string>() + "/"); })
          .max(3);
  EXPECT_EQ(problemOf(refined, ".."), "üst klasör olamaz");
  EXPECT_EQ(valueOf(refined, "ab"), "ab/");
  EXPECT_EQ(problemOf(refined, "abc"), "en çok 3 karakter olmalı");  // measured after transform
  // A catastrophic pattern is a problem of the value, not a crash.
  EXPECT_EQ(problemOf(schema::string().regex("(a+)+$"), repeat("a", 40) + "!"),
            "desen eşleştirme sınırı aşıldı");
}

TEST(Schema, EnumsLiteralsUnionsAndDiscriminatedUnions) {
  EXPECT_EQ(problemOf(schema::enumOf({"a", "b"}), "c"), "şunlardan biri olmalı: a, b");
  EXPECT_EQ(valueOf(schema::enumOf({"a", "b"}), "b"), "b");
  EXPECT_EQ(problemOf(schema::literal("run"), "call"), "\"run\" bekleniyordu");
  EXPECT_TRUE(schema::literal(2).parse(2.0).ok);

  const auto either = schema::unionOf({schema::integer(), schema::string().min(2)});
  EXPECT_EQ(valueOf(either, 3.0), 3);
  EXPECT_EQ(valueOf(either, "ab"), "ab");
  EXPECT_EQ(problemOf(either, "a"), "seçeneklerin hiçbirine uymuyor");

  const auto action = schema::object({
      {"body",
       schema::discriminated("type", {{"click", schema::object({{"type", schema::literal("click")},
                                                                {"x", schema::integer()}})},
                                      {"type", schema::object({{"type", schema::literal("type")},
                                                               {"text", schema::string()}})}})},
  });
  EXPECT_EQ(valueOf(action, {{"body", {{"type", "click"}, {"x", 1.0}, {"junk", 1}}}}),
            Json({{"body", {{"type", "click"}, {"x", 1}}}}));
  EXPECT_EQ(problemOf(action, {{"body", {{"type", "type"}, {"text", 1}}}}),
            "body.text: metin bekleniyordu");
  EXPECT_EQ(problemOf(action, {{"body", {{"x", 1}}}}), "body.type: gerekli alan eksik");
  EXPECT_EQ(problemOf(action, {{"body", {{"type", 7}}}}),
            "body.type: şunlardan biri olmalı: click, type");
  EXPECT_EQ(problemOf(action, {{"body", {{"type", "drag"}}}}),
            "body.type: şunlardan biri olmalı: click, type");
  EXPECT_EQ(problemOf(action, {{"body", "click"}}), "body: nesne bekleniyordu");
}

TEST(Schema, Urls) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"https://example.com/x?y=1#z", true},
      {"http://127.0.0.1:8080", true},
      {"wss://office.example/api/devices/ws", true},
      {"HTTPS://Example.com", true},
      {"https://örnek.com.tr/yol", true},
      {"mailto:a@b.c", true},
      {"file:///tmp/x", true},
      {"http://", false},
      {"https:///path", true},  // read as https://path/, as new URL reads it
      {"https://1.2.3.4.5/", false},
      {"http://h:1:2/", false},
      {"example.com", false},
      {"/relative/path", false},
      {"http://a b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto r = schema::string().url().parse(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.problem, "geçerli bir URL olmalı") << c.text;
    }
  }
}

TEST(Schema, ModifiersThatDoNotApplyAreProgrammingErrors) {
  EXPECT_THROW(schema::boolean().min(1), std::logic_error);
  EXPECT_THROW(schema::string().gt(1), std::logic_error);
  EXPECT_THROW(schema::number().regex("a"), std::logic_error);
  EXPECT_THROW(schema::string().passthrough(), std::logic_error);
  EXPECT_THROW(schema::array(schema::any()).url(), std::logic_error);
  EXPECT_THROW(schema::string().regex("(?>a)"), vm::JsRegexError);
}

TEST(Schema, SchemasAreImmutable) {
  const auto base = schema::string();
  const auto limited = base.max(1);
  EXPECT_TRUE(base.parse("long").ok);
  EXPECT_FALSE(limited.parse("long").ok);
  EXPECT_TRUE(schema::any().parse(nullptr).ok);  // null is a value
  EXPECT_EQ(problemOf(schema::object({{"data", schema::any()}}), Json::object()),
            "data: gerekli alan eksik");
}

TEST(Schema, StandardTextsHaveNoPathAndTheLibrarysWording) {
  const auto record = schema::object({
      {"name", schema::string().minCodePoints(1).maxCodePoints(3)},
      {"count", schema::integer().min(1).max(9).optional()},
      {"kind", schema::enumOf({"a", "b"}).optional()},
      {"tags", schema::array(schema::string()).max(1).optional()},
  });
  auto problem = [&](const Json& v) {
    auto r = record.parse(v, schema::Texts::Standard);
    return r.ok ? std::string("(ok)") : r.problem;
  };
  EXPECT_EQ(problem(Json::object()), "Invalid input: expected string, received undefined");
  EXPECT_EQ(problem({{"name", 5}}), "Invalid input: expected string, received number");
  EXPECT_EQ(problem({{"name", "abcd"}}), "Too big: expected string to have <=3 characters");
  EXPECT_EQ(problem({{"name", "a"}, {"count", 1.5}}),
            "Invalid input: expected int, received number");
  EXPECT_EQ(problem({{"name", "a"}, {"count", "1"}}),
            "Invalid input: expected number, received string");
  EXPECT_EQ(problem({{"name", "a"}, {"count", 0}}), "Too small: expected number to be >=1");
  EXPECT_EQ(problem({{"name", "a"}, {"kind", "c"}}), "Invalid option: expected one of \"a\"|\"b\"");
  EXPECT_EQ(problem({{"name", "a"}, {"tags", {1}}}),
            "Invalid input: expected string, received number");
  EXPECT_EQ(problem({{"name", "a"}, {"tags", {"x", "y"}}}),
            "Too big: expected array to have <=1 items");
  EXPECT_EQ(problem(nullptr), "Invalid input: expected object, received null");
  // The node's own texts are unchanged, and a parse with standard texts leaves no trace.
  EXPECT_EQ(problemOf(record, Json::object()), "name: gerekli alan eksik");
}

}  // namespace
