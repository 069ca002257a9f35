#include <gtest/gtest.h>

#include <vector>

#include "common/text/json_text.h"
#include "runner/office/wire.h"

namespace vm::office {
namespace {

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(OfficeWire, HelloKeepsFieldOrderAndLeavesOutServicesNotOffered) {
  HelloIdentity id{"pc", "linux", "x64", "0.1.0"};
  DetectedCli claude{"claude", "2.0.1", true, std::nullopt};
  DetectedCli api{"api", "1", false, std::vector<std::string>{}};
  Json full = wire::hello(id, wire::HelloRunner{{claude, api}, "/w"}, true,
                          wire::HelloBots{true, 2}, TerminalCaps{true, false});
  EXPECT_EQ(keysOf(full), (std::vector<std::string>{"t", "name", "platform", "arch", "version",
                                                    "runner", "verify", "bots", "terminal"}));
  EXPECT_EQ(
      vm::json::dump(full),
      R"({"t":"hello","name":"pc","platform":"linux","arch":"x64","version":"0.1.0",)"
      R"("runner":{"clis":[{"name":"claude","version":"2.0.1","signedIn":true},)"
      R"({"name":"api","version":"1","signedIn":false,"models":[]}],"workRoot":"/w"},)"
      R"("verify":true,"bots":{"chromium":true,"max":2},"terminal":{"allowed":true,"pty":false}})");

  // Bots that cannot run here say why.
  Json refused = wire::hello(id, std::nullopt, false, wire::HelloBots{true, 2, "korumalı alan yok"},
                             std::nullopt);
  EXPECT_EQ(vm::json::dump(refused["bots"]),
            R"({"chromium":true,"max":2,"unavailable":"korumalı alan yok"})");

  Json bare = wire::hello(id, std::nullopt, false, std::nullopt, std::nullopt);
  EXPECT_EQ(keysOf(bare),
            (std::vector<std::string>{"t", "name", "platform", "arch", "version", "verify"}));
  EXPECT_EQ(bare["verify"], false);
}

TEST(OfficeWire, WelcomeAndConfigAreReadFieldByField) {
  struct Case {
    const char* message;
    DeviceLevel level;
    bool hardFloor;
    const char* deviceId;
  } cases[] = {
      {R"({"t":"welcome","deviceId":"d1","level":"auto"})", DeviceLevel::Auto, true, "d1"},
      {R"({"t":"config","hardFloor":false,"level":"approve"})", DeviceLevel::Approve, false, ""},
      {R"({"t":"config","level":"full"})", DeviceLevel::Read, true, ""},
      {R"({"t":"config","level":5,"hardFloor":0})", DeviceLevel::Read, true, ""},
      {R"({"t":"config","hardFloor":"false"})", DeviceLevel::Read, true, ""},
      {R"({"t":"welcome","deviceId":7})", DeviceLevel::Read, true, ""},
  };
  for (const auto& c : cases) {
    auto settings = wire::readSettings(*vm::json::parse(c.message));
    EXPECT_EQ(settings.level, c.level) << c.message;
    EXPECT_EQ(settings.hardFloor, c.hardFloor) << c.message;
    EXPECT_EQ(settings.deviceId, c.deviceId) << c.message;
  }
}

TEST(OfficeWire, FramesMustBeJsonObjects) {
  EXPECT_TRUE(wire::readFrame(R"({"t":"ping"})"));
  for (const char* bad : {"null", "3", "[1]", "\"x\"", "not json", "", "{\"t\":1} x"}) {
    EXPECT_FALSE(wire::readFrame(bad)) << bad;
  }
  // Invalid UTF-8 is read lossily rather than refused.
  auto lossy = wire::readFrame(std::string("{\"t\":\"a\xff\"}"));
  ASSERT_TRUE(lossy);
  EXPECT_EQ((*lossy)["t"], "a\xEF\xBF\xBD");
}

TEST(OfficeWire, ApprovalIdCountsOnlyAsNonEmptyText) {
  EXPECT_EQ(wire::approvalIdOf(Json{{"approvalId", "a1"}}), "a1");
  EXPECT_FALSE(wire::approvalIdOf(Json{{"approvalId", 12}}));
  EXPECT_FALSE(wire::approvalIdOf(Json{{"approvalId", ""}}));
  EXPECT_FALSE(wire::approvalIdOf(Json::object()));
}

TEST(OfficeWire, DeviceSocketUrlFollowsThePanel) {
  EXPECT_EQ(wire::deviceSocketUrl("https://ofis.example.com/app?x=1#y"),
            "wss://ofis.example.com/api/devices/ws");
  EXPECT_EQ(wire::deviceSocketUrl("http://localhost:8080/panel"),
            "ws://localhost:8080/api/devices/ws");
  EXPECT_EQ(wire::deviceSocketUrl("https://ofis.example.com:443"),
            "wss://ofis.example.com/api/devices/ws");
  // The host is read whole, as a browser reads it; a bad port is no address.
  EXPECT_EQ(wire::deviceSocketUrl("http://127.0.0.1.nip.io:1"),
            "ws://127.0.0.1.nip.io:1/api/devices/ws");
  EXPECT_EQ(wire::deviceSocketUrl("https://10.1.2.3.nip.io:8443"),
            "wss://10.1.2.3.nip.io:8443/api/devices/ws");
  EXPECT_FALSE(wire::deviceSocketUrl("https://1.2.3.4.5"));
  EXPECT_FALSE(wire::deviceSocketUrl("http://127.0.0.1:1:2"));
  EXPECT_FALSE(wire::deviceSocketUrl("not a url"));
  EXPECT_FALSE(wire::deviceSocketUrl(""));
  EXPECT_TRUE(wire::isHeaderSafe("abc.DEF-123_~"));
  EXPECT_FALSE(wire::isHeaderSafe("abc\r\nX-Evil: 1"));
}

TEST(OfficeWire, RunBodyDropsUnlistedFieldsAndNamesTheFirstProblem) {
  auto schema = wire::nodeRunBody(schema::object({}).passthrough());
  Json body{{"runId", "r1"}, {"agentId", "ali"}, {"prompt", "p"},
            {"model", "m"},  {"timeoutSec", 60}, {"extra", true}};
  auto ok = schema.parse(body);
  ASSERT_TRUE(ok.ok) << ok.problem;
  EXPECT_FALSE(ok.value.contains("extra"));
  EXPECT_TRUE(ok.value["conversationId"].is_null());

  body["runId"] = std::string(65, 'a');
  auto bad = schema.parse(body);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.problem.find("runId"), std::string::npos) << bad.problem;

  for (auto [field, value] : std::vector<std::pair<std::string, Json>>{
           {"timeoutSec", 0},
           {"cli", "agy"},
           {"agentId", "Ali"},
           {"prompt", ""},
           {"builtins", Json::array({"web", "web", "web", "web"})},
           {"mcpUrl", "nope"}}) {
    Json b = body;
    b["runId"] = "r1";
    b[field] = value;
    EXPECT_FALSE(schema.parse(b).ok) << field;
  }
}

TEST(OfficeWire, TerminalMessagesAreCheckedByKind) {
  auto schema = wire::terminalInbound();
  auto ok = [&](const char* text) { return schema.parse(*vm::json::parse(text)).ok; };
  EXPECT_TRUE(ok(R"({"t":"term_open","id":"a1","cols":80,"rows":24})"));
  EXPECT_FALSE(ok(R"({"t":"term_open","id":"a1","cols":1,"rows":24})"));
  EXPECT_FALSE(ok(R"({"t":"term_open","id":"a b","cols":80,"rows":24})"));
  EXPECT_TRUE(ok(R"({"t":"term_in","id":"a1","data":"ls\n"})"));
  EXPECT_FALSE(ok(R"({"t":"term_in","id":"a1"})"));
  EXPECT_TRUE(ok(R"({"t":"term_dirs","id":"a1","repo":"owner/name"})"));
  EXPECT_FALSE(ok(R"({"t":"term_dirs","id":"a1","repo":"a/b/c"})"));
  EXPECT_FALSE(ok(R"({"t":"term_nope","id":"a1"})"));
}

TEST(OfficeWire, TerminalLengthLimitsCountCodePoints) {
  auto schema = wire::terminalInbound();
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units, one code point
  auto open = [](const std::string& cwd) {
    return Json{{"t", "term_open"}, {"id", "a"}, {"cwd", cwd}, {"cols", 80}, {"rows", 24}};
  };
  auto input = [](const std::string& data) {
    return Json{{"t", "term_in"}, {"id", "a"}, {"data", data}};
  };
  EXPECT_TRUE(schema.parse(open(repeat(emoji, 600))).ok);
  EXPECT_TRUE(schema.parse(open(repeat(emoji, 1024))).ok);
  EXPECT_FALSE(schema.parse(open(repeat(emoji, 1025))).ok);
  EXPECT_FALSE(schema.parse(open("")).ok);
  EXPECT_TRUE(schema.parse(input(repeat(emoji, 131073))).ok);
  EXPECT_TRUE(schema.parse(input(repeat(emoji, 262144))).ok);
  EXPECT_FALSE(schema.parse(input(repeat(emoji, 262145))).ok);
  EXPECT_FALSE(schema.parse(input(repeat("a", 262145))).ok);
}

TEST(OfficeWire, NodeMessagesKeepTheirFieldOrder) {
  EXPECT_EQ(vm::json::dump(wire::resultOk("c1", Json{{"a", 1}})),
            R"({"t":"result","id":"c1","ok":true,"data":{"a":1}})");
  // No value: no `data`; null is a value.
  EXPECT_EQ(vm::json::dump(wire::resultOk("c1", vm::json::undefined())),
            R"({"t":"result","id":"c1","ok":true})");
  EXPECT_EQ(vm::json::dump(wire::resultOk("c1", nullptr)),
            R"({"t":"result","id":"c1","ok":true,"data":null})");
  EXPECT_EQ(vm::json::dump(wire::resultError("c1", "yok")),
            R"({"t":"result","id":"c1","ok":false,"error":"yok"})");
  EXPECT_EQ(vm::json::dump(wire::runEvent("r", wire::event::exit(0))),
            R"({"t":"run_event","id":"r","event":{"type":"exit","exitCode":0}})");
  EXPECT_EQ(vm::json::dump(wire::botEvent("b1", Json{{"type", "exit"}, {"status", "ok"}})),
            R"({"t":"bot_event","runId":"b1","type":"exit","status":"ok"})");
  EXPECT_EQ(vm::json::dump(wire::termExit("x", std::nullopt, std::string("r"))),
            R"({"t":"term_exit","id":"x","code":null,"reason":"r"})");
  EXPECT_EQ(vm::json::dump(wire::pong()), R"({"t":"pong"})");
}

}  // namespace
}  // namespace vm::office

// The result text written directly, and with data a worker already wrote out, is the dump of
// the envelope, byte for byte.
TEST(OfficeWire, ResultTextIsTheDumpOfItsEnvelope) {
  namespace wire = vm::office::wire;
  const std::vector<vm::Json> cases = {
      vm::Json{{"a", 1}},
      vm::json::undefined(),
      nullptr,
      vm::Json{
          {"path", "/ev/ş \"x\"\n"}, {"size", 1.5}, {"list", vm::Json::array({1, "\xed\xa0\x80"})}},
  };
  for (const auto& data : cases) {
    for (const char* id : {"c1", "ş\"\\\x01", "\xed\xb0\x80"}) {
      const std::string expected = vm::json::dump(wire::resultOk(id, data));
      EXPECT_EQ(wire::resultOkText(id, data), expected);
      if (!vm::json::isUndefined(data)) {
        EXPECT_EQ(wire::resultOkText(id, vm::json::prewritten(data)), expected);
      }
    }
  }
}
