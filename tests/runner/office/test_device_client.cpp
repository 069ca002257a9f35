#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "runner/base/log.h"
#include "runner/office/client_fixture.h"
#include "runner/device/call_engine.h"
#include "runner/office/test_cert.h"
#include "support/tcp_sockets.h"
#include "support/temp_dir.h"

namespace vm::office {
namespace {

TEST_F(DeviceClientTest, AnnouncesTheNodeOnOpen) {
  auto o = options();
  o.turns = std::make_shared<testing::FakeTurns>();
  o.runner.detect = [] {
    return std::vector<DetectedCli>{{"claude", "2.0.1", true, std::nullopt}};
  };
  auto keys = std::make_shared<testing::FakeKeys>();
  keys->keys = {{"openai", std::nullopt, Json{{"provider", "openai"}}},
                {"xai", std::string("invalid"), Json{{"provider", "xai"}}},
                {"openai", std::string("ok"), Json{{"provider", "openai"}}}};
  o.keys = keys;
  o.botEngine = std::make_shared<testing::FakeBots>();
  o.bots.chromium = [] { return true; };
  o.terminalEngine = std::make_shared<testing::FakeTerminal>();
  o.terminal.allowed = [] { return true; };
  start(o);
  online();
  auto& conn = office->connection(0);
  EXPECT_EQ(conn.authorization, "Bearer tok-123");
  EXPECT_EQ(conn.path, "/api/devices/ws");
  EXPECT_TRUE(conn.deflateOffered);
  EXPECT_EQ(
      conn.frames[0],
      R"({"t":"hello","name":"pc","platform":"linux","arch":"x64","version":"0.1.0",)"
      R"("runner":{"clis":[{"name":"claude","version":"2.0.1","signedIn":true},)"
      R"({"name":"api","version":"1","signedIn":true,"models":["openai"]}],"workRoot":"/w"},)"
      R"("verify":false,"bots":{"chromium":true,"max":2},"terminal":{"allowed":true,"pty":true}})");
  Json keysMsg = waitFor(0, [](Json m) { return m["t"] == "api_keys"; });
  EXPECT_EQ(keysMsg["items"].size(), 3u);
  EXPECT_EQ(scheduler->pending(60000ms).size(), 1u);
  EXPECT_EQ(scheduler->pending(900000ms).size(), 1u);
  // The first check after 60 s sends the checked views.
  scheduler->fire(60000ms);
  ASSERT_TRUE(runUntil(io, [&] { return ofType(0, "api_keys").size() == 2; }));
  EXPECT_EQ(keys->checks, 1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].status, Status::Connecting);
}

TEST_F(DeviceClientTest, BareNodeOffersOnlyWhatItHas) {
  start(options());
  online();
  EXPECT_EQ(
      office->connection(0).frames[0],
      R"({"t":"hello","name":"pc","platform":"linux","arch":"x64","version":"0.1.0","verify":false})");
  // Without engines every request still gets a clear answer.
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}});
  office->sendJson(0, Json{{"t", "keys"}, {"id", "k1"}, {"op", "keys_list"}});
  office->sendJson(0, Json{{"t", "mirror"}, {"id", "m1"}, {"op", "mirror_vaults"}});
  office->sendJson(0, Json{{"t", "term_open"}, {"id", "s1"}, {"cols", 80}, {"rows", 24}});
  office->sendJson(0, Json{{"t", "bot_run"}, {"runId", "b1"}});
  Json run = waitFor(0, [](Json m) { return m["t"] == "run_event"; });
  EXPECT_EQ(run["event"]["type"], "error");
  EXPECT_EQ(waitForResult(0, "k1")["ok"], false);
  EXPECT_EQ(waitForResult(0, "m1")["ok"], false);
  Json exit = waitFor(0, [](Json m) { return m["t"] == "term_exit"; });
  EXPECT_EQ(exit["reason"],
            "Bu düğümde terminal kapalı. Masaüstünde tepsi menüsünden \"Terminale izin ver\"i aç "
            "(başsızda: velmoran-node run --allow-terminal).");
  EXPECT_TRUE(exit["code"].is_null());
  Json botExit = waitFor(0, [](Json m) { return m["t"] == "bot_event" && m["type"] == "exit"; });
  EXPECT_EQ(botExit["status"], "failed");
}

TEST_F(DeviceClientTest, TheLinkSendsSmallFramesWithoutDelay) {
  start(options());
  online();
  const auto sockets = vm::testing::tcpConnections(office->port(), vm::testing::PortSide::Peer);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(sockets[0].noDelay);
}

TEST_F(DeviceClientTest, AnswersPingsAndIgnoresJunkAndReadsBinaryFrames) {
  start(options());
  online();
  for (const char* junk :
       {"garbage", "null", "[1,2]", "42", R"({"t":"nope"})", R"({"t":"call"})"}) {
    office->sendText(0, junk);
  }
  office->sendBinary(0, R"({"t":"ping"})");
  office->sendText(0, R"({"t":"ping"})");
  ASSERT_TRUE(runUntil(io, [&] { return ofType(0, "pong").size() == 2; }));
  EXPECT_EQ(office->connection(0).messages().size(), 3u);  // hello and two pongs
}

TEST_F(DeviceClientTest, WelcomeAndConfigSetTheLevelAndReportOnline) {
  auto o = options();
  auto terminal = std::make_shared<testing::FakeTerminal>();
  o.terminalEngine = terminal;
  start(o);
  online();
  office->sendJson(0, Json{{"t", "welcome"}, {"deviceId", "d1"}, {"level", "auto"}});
  waitForState(Status::Online);
  EXPECT_EQ(states.back().deviceId, "d1");
  EXPECT_EQ(states.back().level, DeviceLevel::Auto);
  EXPECT_TRUE(states.back().hardFloor);
  office->sendJson(0, Json{{"t", "config"}, {"level", "full"}, {"hardFloor", false}});
  waitForState(Status::Online, 2);
  EXPECT_EQ(states.back().deviceId, "");
  EXPECT_EQ(states.back().level, DeviceLevel::Read);
  EXPECT_FALSE(states.back().hardFloor);
  EXPECT_EQ(std::count(terminal->calls.begin(), terminal->calls.end(), "enforce"), 2);
  EXPECT_EQ(terminal->ctx.level(), DeviceLevel::Read);
}

TEST_F(DeviceClientTest, CallsAreValidatedGatedAndExecuted) {
  namespace fs = std::filesystem;
  const vm::test::TempDir temp;
  const fs::path dir = temp.path();
  std::ofstream(dir / "a.txt") << "x";
  auto o = options();
  o.calls = vm::device::makeDeviceCallEngine(io, {dir.string(), {}, {}, nullptr});
  start(o);
  online();
  office->sendJson(0, Json{{"t", "call"}, {"id", "c1"}, {"action", "no_such_action"}});
  Json invalid = waitForResult(0, "c1");
  EXPECT_EQ(invalid["ok"], false);
  EXPECT_TRUE(invalid["error"].get<std::string>().starts_with("geçersiz çağrı: ")) << invalid;

  // Level read (no welcome yet) refuses a write; the approval id must be a text to count.
  office->sendJson(0, Json{{"t", "call"},
                           {"id", "c2"},
                           {"action", "write_file"},
                           {"params", {{"path", (dir / "b.txt").string()}, {"content", "y"}}},
                           {"approvalId", 7}});
  Json refused = waitForResult(0, "c2");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  ASSERT_FALSE(activities.empty());
  EXPECT_TRUE(activities.back().starts_with("reddedildi · write_file · ")) << activities.back();

  office->sendJson(0, Json{{"t", "call"},
                           {"id", "c3"},
                           {"action", "list_dir"},
                           {"params", {{"path", dir.string()}}}});
  Json listed = waitForResult(0, "c3");
  EXPECT_EQ(listed["ok"], true) << listed;
  EXPECT_NE(vm::json::dump(listed["data"]).find("a.txt"), std::string::npos);
  EXPECT_EQ(activities.back(), "yürütüldü · list_dir");

  office->sendJson(0, Json{{"t", "call"},
                           {"id", "c4"},
                           {"action", "read_file"},
                           {"params", {{"path", (dir / "missing").string()}}}});
  Json failed = waitForResult(0, "c4");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(activities.back().starts_with("hata · read_file · ")) << activities.back();
}

TEST_F(DeviceClientTest, TurnsAreRefusedByRecordDuplicateIdAndLimit) {
  auto o = options();
  auto turns = std::make_shared<testing::FakeTurns>();
  o.turns = turns;
  start(o);
  online();
  office->sendJson(0, Json{{"t", "welcome"}, {"deviceId", "d"}, {"level", "auto"}});
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}});
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}});
  Json bad = runBody("x");
  bad["runId"] = std::string(65, 'a');
  office->sendJson(0, Json{{"t", "run"}, {"id", "rb"}, {"body", bad}});
  office->sendJson(0, Json{{"t", "config"}, {"level", "read"}});
  Json second = runBody("r2");
  second["cli"] = "codex";
  office->sendJson(0, Json{{"t", "run"}, {"id", "r2"}, {"body", second}});
  office->sendJson(0, Json{{"t", "run"}, {"id", "r3"}, {"body", runBody("r3")}});
  office->sendJson(0, Json{{"t", "run"}, {"id", 5}, {"body", runBody("r4")}});  // no text id
  auto errorOf = [&](const std::string& id) {
    return waitFor(0,
                   [&](Json m) {
                     return m["t"] == "run_event" && m["id"] == id && m["event"]["type"] == "error";
                   })["event"]["message"]
        .get<std::string>();
  };
  EXPECT_EQ(errorOf("r1"), "bu kimlikle bir tur zaten sürüyor");
  EXPECT_TRUE(errorOf("rb").starts_with("geçersiz tur: "));
  EXPECT_EQ(errorOf("r3"), "düğüm meşgul");
  ASSERT_EQ(turns->turns.size(), 2u);
  EXPECT_EQ(client->runningTurns(), 2u);
  EXPECT_EQ(turns->turns[0]->options.level, DeviceLevel::Auto);
  EXPECT_EQ(turns->turns[1]->options.level, DeviceLevel::Read);
  EXPECT_EQ(activities, (std::vector<std::string>{"tur · ali · agy", "tur · ali · codex"}));

  office->sendJson(0, Json{{"t", "run_cancel"}, {"id", "r2"}});
  ASSERT_TRUE(runUntil(io, [&] { return turns->turns[1]->cancel.cancelled(); }));
  EXPECT_FALSE(turns->turns[0]->cancel.cancelled());

  turns->turns[0]->sink(Json{{"type", "stdout"}, {"text", "merhaba"}});
  turns->turns[0]->finish(std::string(3000, 'e'));
  turns->turns[1]->finish();
  Json failure = waitFor(0, [](Json m) {
    return m["t"] == "run_event" && m["id"] == "r1" && m["event"]["type"] == "error" &&
           m["event"]["message"].get<std::string>().size() == 2000;
  });
  EXPECT_EQ(client->runningTurns(), 0u);
  // The freed slot takes a new turn.
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}});
  ASSERT_TRUE(runUntil(io, [&] { return turns->turns.size() == 3; }));
}

TEST_F(DeviceClientTest, LargeFramesAreReadOffTheIoThreadInTheirPlace) {
  auto o = options();
  auto turns = std::make_shared<testing::FakeTurns>();
  o.turns = turns;
  start(o);
  online();
  // A large welcome, then a small run: the run still sees the level the welcome set.
  office->sendJson(0, Json{{"t", "welcome"},
                           {"deviceId", "d"},
                           {"level", "auto"},
                           {"pad", std::string(512u << 10, 'x')}});
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}});
  office->sendJson(0, Json{{"t", "ping"}});
  ASSERT_TRUE(runUntil(io, [&] { return turns->turns.size() == 1; }));
  EXPECT_EQ(turns->turns[0]->options.level, DeviceLevel::Auto);
  waitFor(0, [](Json m) { return m["t"] == "pong"; });
  // The turn's output waits on the socket that carries it.
  ASSERT_TRUE(turns->turns[0]->options.backlog);
  EXPECT_EQ(turns->turns[0]->options.backlog(), 0u);
}

TEST_F(DeviceClientTest, UnauthorizedUpgradeStopsForGood) {
  office->refuseUpgradesWith(401);
  start(options());
  waitForState(Status::Unauthorized);
  EXPECT_EQ(states.front().status, Status::Connecting);
  EXPECT_TRUE(scheduler->allPending().empty());
  EXPECT_EQ(office->connectionCount(), 0u);
}

TEST_F(DeviceClientTest, RevocationCloseAfterWelcomeIsUnauthorized) {
  start(options());
  online();
  office->sendJson(0, Json{{"t", "welcome"}, {"deviceId", "d"}});
  waitForState(Status::Online);
  office->close(0, 4001, "revoked");
  waitForState(Status::Unauthorized);
  EXPECT_TRUE(scheduler->allPending().empty());
}

TEST_F(DeviceClientTest, BackoffDoublesToTheCapAndResetsAfterAnOpenConnection) {
  office->refuseUpgradesWith(503);
  start(options());
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 9; ++i) {
    waitForState(Status::Offline, i + 1);
    delays.push_back(states.back().retryInMs);
    ASSERT_EQ(scheduler->pending(std::chrono::milliseconds(delays.back())).size(), 1u);
    if (i < 8) scheduler->fire(std::chrono::milliseconds(delays.back()));
  }
  EXPECT_EQ(delays,
            (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  office->refuseUpgradesWith(0);
  scheduler->fire(60000ms);
  online();
  office->close(0, 1000);
  waitForState(Status::Offline, 10);
  EXPECT_EQ(states.back().retryInMs, 1000);
  scheduler->fire(1000ms);
  online(2);
}

TEST_F(DeviceClientTest, OversizedMessageClosesWith1009AndReconnects) {
  auto o = options();
  o.maxMessageBytes = 1024;
  start(o);
  online();
  office->sendText(0, R"({"t":"ping","pad":")" + std::string(4096, 'x') + "\"}");
  ASSERT_TRUE(runUntil(io, [&] { return office->connection(0).closed; }));
  EXPECT_EQ(office->connection(0).closeCode, 1009);
  waitForState(Status::Offline);
  EXPECT_EQ(states.back().retryInMs, 1000);
}

TEST_F(DeviceClientTest, LosingTheLinkCancelsEverythingRunning) {
  auto o = options();
  auto turns = std::make_shared<testing::FakeTurns>();
  auto bots = std::make_shared<testing::FakeBots>();
  auto terminal = std::make_shared<testing::FakeTerminal>();
  auto calls = std::make_shared<testing::FakeCalls>();
  auto verify = std::make_shared<testing::FakeVerify>();
  o.turns = turns;
  o.botEngine = bots;
  o.terminalEngine = terminal;
  o.calls = calls;
  o.verify = verify;
  start(o);
  online();
  office->sendJson(0, Json{{"t", "welcome"}, {"level", "auto"}});
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}});
  office->sendJson(
      0,
      Json{
          {"t", "bot_run"}, {"runId", "b1"}, {"botId", "x"}, {"manifest", {{"name", "Tarayıcı"}}}});
  office->sendJson(0, Json{{"t", "call"}, {"id", "c1"}, {"action", "run_command"}});
  office->sendJson(0, Json{{"t", "verify"}, {"id", "v1"}, {"agentId", "ali"}});
  ASSERT_TRUE(runUntil(io, [&] {
    return turns->turns.size() == 1 && bots->runs.size() == 1 && calls->pending.size() == 1 &&
           verify->runs.size() == 1;
  }));
  office->close(0, 1000);
  waitForState(Status::Offline);
  EXPECT_TRUE(turns->turns[0]->cancel.cancelled());
  EXPECT_TRUE(bots->runs[0]->cancel.cancelled());
  EXPECT_TRUE(calls->pending[0].run.cancel.cancelled());
  EXPECT_TRUE(verify->runs[0].cancel.cancelled());
  EXPECT_NE(
      std::find(terminal->calls.begin(), terminal->calls.end(), "closeAll core bağlantısı koptu"),
      terminal->calls.end());
  // A cancelled turn counts against the limit until its engine has ended.
  EXPECT_EQ(client->runningTurns(), 1u);
  turns->turns[0]->finish();
  EXPECT_EQ(client->runningTurns(), 0u);
}

TEST_F(DeviceClientTest, VerificationsWithOneIdKeepTheirOwnCancelSignals) {
  auto o = options();
  auto verify = std::make_shared<testing::FakeVerify>();
  o.verify = verify;
  start(o);
  online();
  office->sendJson(0, Json{{"t", "welcome"}, {"level", "auto"}});
  for (int i = 0; i < 3; ++i) {
    office->sendJson(0, Json{{"t", "verify"}, {"id", "same"}, {"agentId", "ali"}});
  }
  ASSERT_TRUE(runUntil(io, [&] { return verify->runs.size() == 3; }));
  // The last one ends first; the other two must still be reached by the link's loss.
  verify->runs[2].done(Outcome::success(Json{{"ok", true}}));
  office->close(0, 1000);
  waitForState(Status::Offline);
  EXPECT_TRUE(verify->runs[0].cancel.cancelled());
  EXPECT_TRUE(verify->runs[1].cancel.cancelled());
}

TEST_F(DeviceClientTest, BotRunsSendExactlyOneExit) {
  auto o = options();
  auto bots = std::make_shared<testing::FakeBots>();
  o.botEngine = bots;
  start(o);
  online();
  Json manifest{{"name", "Gezgin"}, {"sideEffects", true}};
  office->sendJson(0,
                   Json{{"t", "bot_run"}, {"runId", "b0"}, {"botId", "g"}, {"manifest", manifest}});
  Json refused = waitFor(0, [](Json m) { return m["runId"] == "b0" && m["type"] == "error"; });
  EXPECT_EQ(refused["message"], "Bu cihaz yalnız okumaya açık; yan etkili bot çalışmaz.");
  office->sendJson(0, Json{{"t", "bot_run"}, {"runId", "bx"}, {"manifest", 3}});
  Json invalid = waitFor(0, [](Json m) { return m["runId"] == "bx" && m["type"] == "error"; });
  EXPECT_EQ(invalid["message"], "geçersiz bot çalışması: manifest bir nesne olmalı");

  office->sendJson(0, Json{{"t", "welcome"}, {"level", "auto"}});
  office->sendJson(0,
                   Json{{"t", "bot_run"}, {"runId", "b1"}, {"botId", "g"}, {"manifest", manifest}});
  office->sendJson(0,
                   Json{{"t", "bot_run"}, {"runId", "b2"}, {"botId", "g"}, {"manifest", manifest}});
  office->sendJson(0,
                   Json{{"t", "bot_run"}, {"runId", "b3"}, {"botId", "g"}, {"manifest", manifest}});
  Json busy = waitFor(0, [](Json m) { return m["runId"] == "b3" && m["type"] == "error"; });
  EXPECT_EQ(busy["message"], "düğüm meşgul (aynı anda en çok iki bot)");
  ASSERT_EQ(bots->runs.size(), 2u);
  EXPECT_EQ(activities.front(), "bot · Gezgin · g");

  bots->runs[0]->sink(Json{{"type", "exit"}, {"status", "ok"}, {"durationMs", 5}});
  bots->runs[0]->sink(Json{{"type", "exit"}, {"status", "failed"}, {"durationMs", 6}});
  bots->runs[0]->done(std::nullopt);
  office->sendJson(0, Json{{"t", "bot_cancel"}, {"runId", "b2"}});
  ASSERT_TRUE(runUntil(io, [&] { return bots->runs[1]->cancel.cancelled(); }));
  bots->runs[1]->done(std::nullopt);
  ASSERT_TRUE(runUntil(io, [&] {
    int exits = 0;
    for (auto m : ofType(0, "bot_event"))
      exits +=
          m["type"] == "exit" && m["runId"] != "b3" && m["runId"] != "b0" && m["runId"] != "bx";
    return exits == 2;
  }));
  for (auto m : ofType(0, "bot_event")) {
    if (m["runId"] == "b1" && m["type"] == "exit") {
      EXPECT_EQ(m["status"], "ok");
    }
    if (m["runId"] == "b2" && m["type"] == "exit") {
      EXPECT_EQ(m["status"], "cancelled");
    }
  }
}

TEST_F(DeviceClientTest, KeyChangesAnswerThenAnnounceAgain) {
  auto o = options();
  o.keys = std::make_shared<testing::FakeKeys>();
  o.turns = std::make_shared<testing::FakeTurns>();
  start(o);
  online();
  waitFor(0, [](Json m) { return m["t"] == "api_keys"; });
  std::size_t before = office->connection(0).frames.size();
  office->sendJson(0, Json{{"t", "keys"}, {"id", "k1"}, {"op", "keys_add"}});
  ASSERT_TRUE(runUntil(io, [&] { return office->connection(0).frames.size() >= before + 4; }));
  auto all = office->connection(0).messages();
  std::vector<std::string> order;
  for (std::size_t i = before; i < all.size(); ++i) order.push_back(all[i]["t"]);
  EXPECT_EQ(order, (std::vector<std::string>{"api_keys", "result", "hello", "api_keys"}));
  EXPECT_EQ(all[before + 2]["runner"]["clis"][0]["models"], Json::array({"openai"}));
  EXPECT_EQ(activities.back(), "anahtarlar · keys_add");
}

TEST_F(DeviceClientTest, ShutdownWaitsForRunningTurns) {
  auto o = options();
  auto turns = std::make_shared<testing::FakeTurns>();
  o.turns = turns;
  start(o);
  online();
  office->sendJson(0, Json{{"t", "run"}, {"id", "r1"}, {"body", runBody("r1")}});
  ASSERT_TRUE(runUntil(io, [&] { return turns->turns.size() == 1; }));
  bool done = false;
  std::size_t statesBefore = states.size();
  client->shutdown([&] { done = true; });
  ASSERT_TRUE(runUntil(io, [&] { return office->connection(0).closed; }));
  EXPECT_EQ(office->connection(0).closeCode, 1000);
  EXPECT_TRUE(turns->turns[0]->cancel.cancelled());
  EXPECT_FALSE(done);
  turns->turns[0]->finish();
  ASSERT_TRUE(runUntil(io, [&] { return done; }));
  EXPECT_EQ(states.size(), statesBefore);  // nothing is reported after stop
  EXPECT_TRUE(scheduler->allPending().empty());
}

TEST_F(DeviceClientTest, TerminalMessagesReachTheHostOnlyWhenValid) {
  auto o = options();
  auto terminal = std::make_shared<testing::FakeTerminal>();
  o.terminalEngine = terminal;
  start(o);
  online();
  office->sendJson(0, Json{{"t", "term_in"}, {"id", "s 1"}, {"data", "x"}});  // invalid: ignored
  office->sendJson(0, Json{{"t", "term_open"}, {"id", "s1"}, {"cols", 80}, {"rows", 24}});
  office->sendJson(0, Json{{"t", "term_in"}, {"id", "s1"}, {"data", "ls\n"}});
  office->sendJson(0, Json{{"t", "term_dirs"}, {"id", "d1"}, {"repo", "o/n"}});
  office->sendJson(0, Json{{"t", "term_close"}, {"id", "s1"}});
  EXPECT_EQ(waitForResult(0, "d1")["data"], Json::array());
  ASSERT_TRUE(runUntil(io, [&] { return terminal->calls.size() >= 4; }));
  EXPECT_EQ(terminal->calls,
            (std::vector<std::string>{"open s1 - 80x24", "input s1 ls\n", "dirs o/n", "close s1"}));
  // The host's own messages go out on the current socket.
  terminal->ctx.send(Json{{"t", "term_out"}, {"id", "s1"}, {"data", "ok"}});
  waitFor(0, [](Json m) { return m["t"] == "term_out"; });
}

TEST_F(DeviceClientTest, VerificationsNeedMoreThanReadAndReportTheirOutcome) {
  auto o = options();
  auto verify = std::make_shared<testing::FakeVerify>();
  o.verify = verify;
  start(o);
  online();
  EXPECT_EQ(office->connection(0).messages()[0]["verify"], true);
  office->sendJson(0, Json{{"t", "verify"}, {"id", "v0"}, {"agentId", "ali"}});
  EXPECT_EQ(waitForResult(0, "v0")["error"],
            "Bu cihaz yalnız okumaya açık; doğrulama komutu koşmaz (Ayarlar → Cihazlar).");
  office->sendJson(0, Json{{"t", "config"}, {"level", "approve"}});
  office->sendJson(0, Json{{"t", "verify"}, {"id", "v1"}});
  EXPECT_EQ(waitForResult(0, "v1")["error"], "geçersiz doğrulama: agentId: gerekli");
  office->sendJson(0, Json{{"t", "verify"}, {"id", "v2"}, {"agentId", "ali"}, {"steps", {1}}});
  office->sendJson(0, Json{{"t", "verify"}, {"id", "v3"}, {"agentId", "veli"}});
  ASSERT_TRUE(runUntil(io, [&] { return verify->runs.size() == 2; }));
  EXPECT_FALSE(verify->runs[0].call.contains("t"));
  EXPECT_FALSE(verify->runs[0].call.contains("id"));
  verify->runs[0].done(Outcome::success(Json{{"ok", false}}));
  verify->runs[1].done(Outcome::failure(std::string(900, 'z')));
  EXPECT_EQ(waitForResult(0, "v2")["data"]["ok"], false);
  EXPECT_EQ(waitForResult(0, "v3")["error"].get<std::string>().size(), 500u);
  EXPECT_EQ(activities, (std::vector<std::string>{"doğrulama · ali · kırıldı"}));
}

TEST_F(DeviceClientTest, PlainPanelOffLoopbackWarnsOnce) {
  std::vector<std::string> lines;
  vm::log::setSink([&](const std::string& line) { lines.push_back(line); });
  auto o = options();
  o.panelUrl = "http://0.0.0.0:1";  // not loopback by name; the connection is refused at once
  start(o);
  waitForState(Status::Offline);
  scheduler->fire(1000ms);
  waitForState(Status::Offline, 2);
  vm::log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("şifresiz"), std::string::npos);
  EXPECT_EQ(lines[0].find("tok-123"), std::string::npos);
}

TEST_F(DeviceClientTest, StartAfterStopConnectsAfresh) {
  start(options());
  online();
  client->stop();
  client->start();
  online(2);
  // The first socket's late close does not disturb the second one.
  ASSERT_TRUE(runUntil(io, [&] { return office->connection(0).closed; }));
  EXPECT_EQ(office->connection(0).closeCode, 1000);
  office->sendJson(1, Json{{"t", "ping"}});
  ASSERT_TRUE(runUntil(io, [&] { return ofType(1, "pong").size() == 1; }));
  for (const auto& s : states) EXPECT_NE(s.status, Status::Offline);
  EXPECT_TRUE(scheduler->pending(1000ms).empty());
}

TEST_F(DeviceClientTest, StalledHandshakeTimesOut) {
  office->stallUpgrades(true);
  auto o = options();
  o.handshakeTimeout = 200ms;
  start(o);
  waitForState(Status::Offline);
  EXPECT_EQ(states.back().retryInMs, 1000);
}

TEST_F(DeviceClientTest, BadPanelOrTokenFailsAtStart) {
  auto o = options();
  o.panelUrl = "not a url";
  client = std::make_unique<DeviceClient>(io, o);
  EXPECT_THROW(client->start(), std::invalid_argument);
  auto o2 = options();
  o2.token = "a\r\nb";
  client = std::make_unique<DeviceClient>(io, o2);
  EXPECT_THROW(client->start(), std::invalid_argument);
  EXPECT_EQ(states.back().status, Status::Connecting);
}

class TlsDeviceClientTest : public DeviceClientTest {
 protected:
  void SetUp() override {
    cert = testing::makeSelfSignedCert("127.0.0.1");
    office = std::make_unique<FakeOfficeLink>(io, cert.certPem, cert.keyPem);
  }
  testing::TestCert cert;
};

TEST_F(TlsDeviceClientTest, RefusesAnUntrustedCertificate) {
  start(options());
  waitForState(Status::Offline);
  EXPECT_EQ(office->connectionCount(), 0u);
}

TEST_F(TlsDeviceClientTest, ConnectsWhenTheCertificateIsTrusted) {
  const vm::test::TempDir temp;
  const std::string caFile = (temp / "office-ca.pem").string();
  temp.write("office-ca.pem", cert.certPem);
  auto o = options();
  o.extraCaFile = caFile;
  start(o);
  online();
  EXPECT_EQ(office->connection(0).authorization, "Bearer tok-123");
}

}  // namespace
}  // namespace vm::office
