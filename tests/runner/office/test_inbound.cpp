// The table of office messages: what no row takes is ignored, each row answers its own bad
// record in its own words, and frames keep their order whatever their size.
#include <gtest/gtest.h>

#include "runner/office/client_fixture.h"

namespace vm::office {
namespace {

class InboundTest : public DeviceClientTest {
 protected:
  // A node with every engine, so that a row that wrongly took a message would show.
  void startFull() {
    auto o = options();
    o.turns = turns;
    o.botEngine = bots;
    o.terminalEngine = terminal;
    o.calls = calls;
    o.verify = verify;
    o.mirror = std::make_shared<testing::FakeMirror>();
    o.keys = std::make_shared<testing::FakeKeys>();
    start(o);
    online();
  }
  std::shared_ptr<testing::FakeTurns> turns = std::make_shared<testing::FakeTurns>();
  std::shared_ptr<testing::FakeBots> bots = std::make_shared<testing::FakeBots>();
  std::shared_ptr<testing::FakeTerminal> terminal = std::make_shared<testing::FakeTerminal>();
  std::shared_ptr<testing::FakeCalls> calls = std::make_shared<testing::FakeCalls>();
  std::shared_ptr<testing::FakeVerify> verify = std::make_shared<testing::FakeVerify>();
};

TEST_F(InboundTest, MessagesWithoutARowOrTheirIdAreIgnored) {
  startFull();
  const std::size_t statesBefore = states.size();
  for (const char* frame : {
           R"({"t":"Ping"})",                     // names are exact
           R"({"t":"pingx"})",                    //
           R"({"t":"term"})",                     // the terminal's rows start "term_"
           R"({"t":["ping"]})",                   // t must be a text
           R"({"id":"x"})",                       // no t at all
           R"({"t":"welcomex","level":"auto"})",  //
           R"({"t":"run","body":{}})",            // each row's own id is required, as a text
           R"({"t":"run","id":5,"body":{}})",     //
           R"({"t":"run_cancel"})",               //
           R"({"t":"bot_run","id":"b1","manifest":{}})",    // runId, not id
           R"({"t":"bot_cancel","id":"b1"})",               //
           R"({"t":"mirror","op":"x"})",                    //
           R"({"t":"keys","runId":"k","op":"keys_list"})",  //
           R"({"t":"verify","agentId":"ali"})",             //
           R"({"t":"call","id":7,"action":"read_file"})",   //
           R"({"t":"term_nope","id":"s1"})",                // no terminal record of that name
       }) {
    office->sendText(0, frame);
  }
  office->sendText(0, R"({"t":"ping"})");
  ASSERT_TRUE(runUntil(io, [&] { return ofType(0, "pong").size() == 1; }));
  for (const auto& m : office->connection(0).messages()) {
    // Besides the pong only what the node says of itself on its own (hello, its keys).
    EXPECT_TRUE(m["t"] == "hello" || m["t"] == "api_keys" || m["t"] == "pong") << m;
  }
  EXPECT_TRUE(turns->turns.empty());
  EXPECT_TRUE(bots->runs.empty());
  EXPECT_TRUE(calls->pending.empty());
  EXPECT_TRUE(verify->runs.empty());
  EXPECT_EQ(states.size(), statesBefore);
  for (const auto& call : terminal->calls) EXPECT_EQ(call, "enforce") << call;
}

TEST_F(InboundTest, EachRowAnswersItsOwnBadRecordInItsOwnWords) {
  startFull();
  office->sendJson(0, Json{{"t", "welcome"}, {"deviceId", "d"}, {"level", "auto"}});
  struct Case {
    Json frame;
    const char* answer;  // the start of the refusal
  };
  const std::vector<Case> cases{
      {{{"t", "call"}, {"id", "c1"}, {"action", 1}}, "geçersiz çağrı: "},
      {{{"t", "mirror"}, {"id", "m1"}}, "geçersiz ayna çağrısı: "},
      {{{"t", "keys"}, {"id", "k1"}}, "geçersiz anahtar çağrısı: "},
      {{{"t", "verify"}, {"id", "v1"}}, "geçersiz doğrulama: "},
  };
  for (const auto& c : cases) office->sendJson(0, c.frame);
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", {{"runId", "r1"}}}});
  office->sendJson(0, Json{{"t", "bot_run"}, {"runId", "b1"}, {"botId", "x"}});
  for (const auto& c : cases) {
    const Json result = waitForResult(0, c.frame["id"].get<std::string>());
    EXPECT_EQ(result["ok"], false) << result;
    EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.answer)) << result;
  }
  const Json turn = waitFor(0, [](Json m) { return m["t"] == "run_event" && m["id"] == "r1"; });
  EXPECT_TRUE(turn["event"]["message"].get<std::string>().starts_with("geçersiz tur: ")) << turn;
  const Json bot = waitFor(0, [](Json m) { return m["t"] == "bot_event" && m["runId"] == "b1"; });
  EXPECT_EQ(bot["message"], "geçersiz bot çalışması: manifest bir nesne olmalı") << bot;
  EXPECT_TRUE(turns->turns.empty());
  EXPECT_TRUE(bots->runs.empty());
  EXPECT_TRUE(calls->pending.empty());
  EXPECT_TRUE(verify->runs.empty());
}

TEST_F(InboundTest, ACancelNeverOvertakesTheLargeRunItCancels) {
  startFull();
  // The run is read on the pool; the cancel behind it is small and read at once, yet waits.
  Json run{
      {"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}, {"pad", std::string(512u << 10, 'x')}};
  Json bot{{"t", "bot_run"},
           {"runId", "b1"},
           {"botId", "x"},
           {"manifest", {{"name", "n"}}},
           {"pad", std::string(512u << 10, 'x')}};
  office->sendJson(0, run);
  office->sendJson(0, Json{{"t", "run_cancel"}, {"id", "r1"}});
  office->sendJson(0, bot);
  office->sendJson(0, Json{{"t", "bot_cancel"}, {"runId", "b1"}});
  ASSERT_TRUE(runUntil(io, [&] {
    return turns->turns.size() == 1 && bots->runs.size() == 1 && bots->runs[0]->cancel.cancelled();
  }));
  EXPECT_TRUE(turns->turns[0]->cancel.cancelled());
  EXPECT_EQ(turns->turns[0]->body.runId, "r1");
}

}  // namespace
}  // namespace vm::office
