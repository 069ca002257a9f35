#include "shell/computer_use/records.h"

#include <gtest/gtest.h>

#include "shell/json/reader.h"

namespace vm::shell::cu {
namespace {

std::string textError(std::string_view body) {
  auto r = readDesktopActionRequest(body);
  return r.ok() ? "ok" : r.error().text();
}

std::string valueError(std::string_view text) {
  auto v = json::parseValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = desktopActionRequestFromValue(*v);
  return r.ok() ? "ok" : r.error().text();
}

std::string payloadError(std::string_view text) {
  auto v = json::parseValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = cursorOverlayPayloadFromValue(*v);
  return r.ok() ? "ok" : r.error().text();
}

TEST(ComputerUseRecords, RequestFromTextAndValueAgree) {
  DesktopActionRequest move;
  move.type = "move";
  move.x = 10;
  move.y = 20;
  for (std::string_view body :
       {R"({"type":"move","x":10,"y":20})", R"(["move",10,20,null,null,null,null,null])",
        R"( {"y":20,"x":10,"other":{"a":[1,{"b":null}]},"type":"move","text":null} )",
        "{\"\\u0074yp\\u0065\":\"move\",\"x\":10,\"y\":20}\r\n\t "}) {
    auto fromText = readDesktopActionRequest(body);
    ASSERT_TRUE(fromText.ok()) << body << ": " << fromText.error().text();
    EXPECT_EQ(*fromText, move) << body;
    auto fromValue = desktopActionRequestFromValue(*json::parseValue(body));
    ASSERT_TRUE(fromValue.ok()) << body << ": " << fromValue.error().text();
    EXPECT_EQ(*fromValue, move) << body;
  }
  auto aliases = readDesktopActionRequest(
      R"({"action_type":"click","delta_y":-240,"agent_id":"a1","label":""})");
  ASSERT_TRUE(aliases.ok());
  EXPECT_EQ(aliases->type, "click");
  EXPECT_EQ(aliases->deltaY, -240);
  EXPECT_EQ(aliases->agentId, "a1");
  EXPECT_EQ(aliases->label, "");
}

TEST(ComputerUseRecords, RequestTextFaultsWithPositions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"Type":"move"})", "missing field `type` at line 1 column 15"},
      {"null", "invalid type: null, expected struct DesktopActionRequest at line 1 column 4"},
      {R"("move")",
       "invalid type: string \"move\", expected struct DesktopActionRequest at line 1 column 6"},
      {R"({"type":"a","agent_id":"x","agentId":"y"})",
       "duplicate field `agentId` at line 1 column 36"},
      {R"({"type":"a","action_type":"b"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":"a","x":1,"x":1})", "duplicate field `x` at line 1 column 21"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"a","x":1.0})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 19"},
      {R"({"type":"a","x":1e1})",
       "invalid type: floating point `10.0`, expected i32 at line 1 column 19"},
      {R"({"type":"a","x":-0})",
       "invalid type: floating point `-0.0`, expected i32 at line 1 column 18"},
      {R"({"type":"a","x":"5"})", "invalid type: string \"5\", expected i32 at line 1 column 19"},
      {R"({"type":"a","x":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 26"},
      {R"({"x":"a","type":5})", "invalid type: string \"a\", expected i32 at line 1 column 8"},
      {R"(["move",10,20])",
       "invalid length 3, expected struct DesktopActionRequest with 8 elements at line 1 column "
       "14"},
      {R"(["a",1,2,null,null,null,null,null,9])", "trailing characters at line 1 column 35"},
      {R"(["a",1,2,null,null,null,null,null,])", "trailing comma at line 1 column 35"},
      {R"({"type":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"type":"a",})", "trailing comma at line 1 column 13"},
      {"{\"type\":\"a\",\n\"x\" :", "EOF while parsing a value at line 2 column 5"},
  };
  for (const auto& [body, error] : cases) EXPECT_EQ(textError(body), error) << body;
  EXPECT_EQ(textError(R"({"type":"a","x":-2147483648,"y":-5})"), "ok");
  std::string deep = R"({"type":"a","skip":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(textError(deep), "ok");
  deep = R"({"type":"a","skip":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(textError(deep), "recursion limit exceeded at line 1 column 146");
}

TEST(ComputerUseRecords, RequestValueFaultsWithoutPositions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `type`"},
      {"null", "invalid type: null, expected struct DesktopActionRequest"},
      {"5", "invalid type: integer `5`, expected struct DesktopActionRequest"},
      {R"({"type":"a","agent_id":"x","agentId":null})", "duplicate field `agentId`"},
      {R"({"x":"a","type":5})", "invalid type: integer `5`, expected a string"},
      {R"(["move",10,20])",
       "invalid length 3, expected struct DesktopActionRequest with 8 elements"},
      {"[]", "invalid length 0, expected struct DesktopActionRequest with 8 elements"},
      {R"(["a",1,2,null,null,null,null,null,9])",
       "invalid length 9, expected fewer elements in array"},
      {R"(["a",-0,2,null,null,null,null,null])",
       "invalid type: floating point `-0.0`, expected i32"},
      {R"(["a","1",2])", "invalid type: string \"1\", expected i32"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(valueError(text), error) << text;
}

TEST(ComputerUseRecords, OverlayPayloadFromValue) {
  auto v =
      json::parseValue(R"({"x":1,"y":2,"action":"move","agent_id":"a","visible":null,"type":[1]})");
  auto p = cursorOverlayPayloadFromValue(*v);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->agentId, "a");
  EXPECT_FALSE(p->visible.has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `x`"},
      {R"({"x":1})", "missing field `y`"},
      {R"({"x":1,"y":2})", "missing field `action`"},
      {R"({"y":"a"})", "invalid type: string \"a\", expected i32"},
      {R"({"x":"a","action":5})", "invalid type: integer `5`, expected a string"},
      {R"({"x":1,"y":2,"action":null})", "invalid type: null, expected a string"},
      {R"({"x":1,"y":2,"action":"a","agentId":"b","agent_id":null})", "duplicate field `agentId`"},
      {R"({"x":1.5,"y":2,"action":"a"})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"x":3000000000,"y":2,"action":"a"})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"({"x":1,"y":2,"action":"a","visible":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"([10,20,"click"])",
       "invalid length 3, expected struct CursorOverlayPayload with 6 elements"},
      {R"([10,20,"click",null,null,null,7])", "invalid length 7, expected fewer elements in array"},
      {R"([null,20,"click",null,null,null])", "invalid type: null, expected i32"},
      {R"([10,"a","click"])", "invalid type: string \"a\", expected i32"},
      {"true", "invalid type: boolean `true`, expected struct CursorOverlayPayload"},
      {R"([10,20,"click",null,null,null])", "ok"},
      {R"({"x":-2147483648,"y":2,"action":"a","label":null})", "ok"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(payloadError(text), error) << text;
}

TEST(ComputerUseRecords, OpenReqForms) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"url":"https://a","x":[{"y":1}]})", true},
      {R"(["https://a"])", true},
      {"{\"url\":\"\"}\n  ", true},
      {R"([])", false},
      {R"(["a","b"])", false},
      {R"("https://a")", false},
      {R"({"url":5})", false},
      {R"({"url":null})", false},
      {R"({"url":"a","url":"a"})", false},
      {R"({"URL":"a"})", false},
      {R"({"url":"a"}x)", false},
  };
  for (const auto& [body, ok] : cases) EXPECT_EQ(readOpenReq(body).ok(), ok) << body;
  EXPECT_EQ(readOpenReq(R"({"url":"http://a/\"b\""})")->url, "http://a/\"b\"");
}

TEST(ComputerUseRecords, WritersKeepDeclaredOrderAndNulls) {
  EXPECT_EQ(vm::json::dump(toJson(DesktopActionResult{true, "click", 640, 360})),
            R"({"ok":true,"action":"click","x":640,"y":360})");
  EXPECT_EQ(vm::json::dump(toJson(DesktopActionResult{true, "type", std::nullopt, std::nullopt})),
            R"({"ok":true,"action":"type","x":null,"y":null})");
  EXPECT_EQ(
      vm::json::dump(toJson(CursorOverlayPayload{640, 360, "click", std::nullopt, "ajan", true})),
      R"({"x":640,"y":360,"action":"click","label":null,"agentId":"ajan","visible":true})");
  EXPECT_EQ(vm::json::dump(toJson(ScreenshotResult{"image/png", 1920, 1080, "QUJD"})),
            R"({"mimeType":"image/png","width":1920,"height":1080,"dataBase64":"QUJD"})");
}

}  // namespace
}  // namespace vm::shell::cu
