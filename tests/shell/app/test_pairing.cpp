#include "shell/app/pairing.h"

#include "shell/context/config.h"
#include "shell/json/reader.h"
#include "shell_fixture.h"
#include "support/loopback_http.h"

namespace vm::shell {
namespace {

using namespace std::chrono_literals;

class ShellCorePairing : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    fake->createWindow(WindowOptions{.label = "main", .url = "velmoran://localhost/pair.html"});
  }
  InvokeResult pairWith(const std::string& panelUrl, const std::string& code = " 12-34 ") {
    return pair(rt, PairRequest{panelUrl, code, " Masaüstü "}, "velmoran://localhost/pair.html",
                true);
  }
  vm::testing::LoopbackHttp server;
};

Json okFalse(const std::string& text) { return actionResult(false, text); }

TEST(ShellCorePairRequestReader, ReadsObjectOrArrayAndNamesTheFault) {
  auto read = [](const std::string& text) { return readPairRequest(*json::parseValue(text)); };
  auto fromObject = read(R"({"panelUrl":"https://p","code":"c","name":"n","x":1})");
  ASSERT_TRUE(fromObject);
  EXPECT_EQ(fromObject->panelUrl, "https://p");
  auto fromArray = read(R"(["https://p","c","n"])");
  ASSERT_TRUE(fromArray);
  EXPECT_EQ(fromArray->name, "n");
  EXPECT_EQ(read(R"({"panelUrl":"p","code":"c"})").error().text(), "missing field `name`");
  EXPECT_EQ(read(R"({"panelUrl":"p","code":5,"name":"n"})").error().text(),
            "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(read(R"(["p","c"])"));
  EXPECT_FALSE(read("true"));
}

TEST_F(ShellCorePairing, RefusesAddressesThatAreNotHttp) {
  for (const char* address : {"ftp://ofis", "HTTPS://ofis", "", " https://ofis"}) {
    InvokeResult r = pairWith(address);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, okFalse("Geçerli bir http:// veya https:// adresi giriniz")) << address;
  }
  EXPECT_TRUE(server.requests().empty());
}

// The code and the token would cross the network in clear: plain http only to this computer.
TEST_F(ShellCorePairing, PlainHttpOnlyToThisComputer) {
  for (const char* address : {"http://ofis.example", "http://192.168.1.5:8080",
                              "http://localhost.ofis.example", "http://127.0.0.2"}) {
    InvokeResult r = pairWith(address);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value,
              okFalse("Panel adresi https olmalı (yerel kurulumda http://localhost olabilir)."))
        << address;
  }
  EXPECT_TRUE(server.requests().empty());
  const std::string port = server.url().substr(server.url().rfind(':'));
  for (const std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
    server.respond(404, "yok");
    InvokeResult r = pairWith("http://" + host + port);
    // [::1] is refused by the connection when the test server listens on IPv4 only; what
    // matters is that the address passes the check.
    if (r.ok) {
      EXPECT_NE(r.value["error"],
                "Panel adresi https olmalı (yerel kurulumda http://localhost olabilir).")
          << host;
    }
  }
  EXPECT_FALSE(server.requests().empty());  // 127.0.0.1 at least was asked
}

TEST_F(ShellCorePairing, SendsTrimmedCodeAndNameInKeyOrder) {
  server.respond(200, R"({"token":"t","deviceId":"d"})");
  pairWith(server.url() + "///");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestLine, "POST /api/devices/pair HTTP/1.1");
  EXPECT_NE(got[0].headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(got[0].body, std::string(R"({"arch":")") + std::string(pairArchName()) +
                             R"(","code":"12-34","name":"Masaüstü","platform":"linux"})");
}

TEST_F(ShellCorePairing, AnswersEachServerReply) {
  struct Case {
    int status;
    std::string body;
    bool ok;  // the page's call succeeds
    std::string text;
  };
  const std::vector<Case> cases = {
      {404, "bulunamadı", true, "Eşleşme başarısız: bulunamadı"},
      {403, R"({"error":"Kodun süresi dolmuş"})", true, "Eşleşme başarısız: Kodun süresi dolmuş"},
      {400, R"({"error":""})", true, R"(Eşleşme başarısız: {"error":""})"},
      {500,
       "a\xFF"
       "b",
       true,
       "Eşleşme başarısız: a\xEF\xBF\xBD"
       "b"},
      {200, "{}", true, "Sunucu token döndürmedi"},
      {200, R"({"token":"t","deviceId":null})", true, "Sunucu token döndürmedi"},
      {200, R"({"error":"kod geçersiz","token":"t","deviceId":"d"})", true, "kod geçersiz"},
      {200, "<html>", false, "Sunucu yanıtı anlaşılamadı: expected value at line 1 column 1"},
      {200, R"({"token":"a","token":"b"})", false,
       "Sunucu yanıtı anlaşılamadı: duplicate field `token` at line 1 column 21"},
      {200, R"({"token":5})", false,
       "Sunucu yanıtı anlaşılamadı: invalid type: integer `5`, expected a string at line 1 column "
       "10"},
  };
  for (const auto& c : cases) {
    server.respond(c.status, c.body);
    InvokeResult r = pairWith(server.url());
    EXPECT_EQ(r.ok, c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r.value, okFalse(c.text)) << c.body;
    } else {
      EXPECT_EQ(r.error, c.text) << c.body;
    }
  }
  EXPECT_FALSE(state->settings.token);
  EXPECT_TRUE(fake->spawns.empty());
}

TEST_F(ShellCorePairing, ConnectionFailureFailsTheCall) {
  InvokeResult r = pairWith("http://127.0.0.1:1");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Sunucuya bağlanılamadı: ", 0), 0u) << r.error;
}

TEST_F(ShellCorePairing, SuccessStoresRestartsAndShowsThePanel) {
  {
    std::lock_guard lock(state->pausedMutex);
    state->paused = true;  // pairing starts the runner whatever the pause
  }
  state->restarts = 5;
  server.respond(200, R"({"token":"new-token","deviceId":"dev-9","extra":1})");
  InvokeResult r = pairWith(server.url() + "/");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, actionResult(true));
  EXPECT_EQ(r.value.dump(), R"({"ok":true,"error":null})");
  EXPECT_EQ(state->settings.panel_url, server.url());
  EXPECT_EQ(state->settings.device_id, "dev-9");
  EXPECT_EQ(state->settings.token, "new-token");
  EXPECT_EQ(fake->secrets[dir / "cfg" / "token.secret"], "new-token");
  EXPECT_EQ(testing::readFile(state->settingsPath).find("new-token"), std::string::npos);
  EXPECT_EQ(fake->spawns.size(), 1u);
  EXPECT_EQ(state->restarts.load(), 0u);
  EXPECT_EQ(fake->windows["main"].url, server.url() + "/app");

  // The panel itself paired: its page stays.
  fake->navigate("main", server.url() + "/app/settings");
  pairWith(server.url());
  EXPECT_EQ(fake->windows["main"].url, server.url() + "/app/settings");
}

TEST_F(ShellCorePairing, PanelPagePairsOnlyWithItsOwnOrigin) {
  server.respond(200, R"({"token":"t","deviceId":"d"})");
  InvokeResult other =
      pair(rt, PairRequest{server.url(), "c", "n"}, "https://ofis.example/app", false);
  EXPECT_EQ(other.value, okFalse("Bu sayfa yalnız kendi panel adresiyle eşleştirebilir"));
  EXPECT_TRUE(server.requests().empty());
  InvokeResult same =
      pair(rt, PairRequest{server.url(), "c", "n"}, server.url() + "/app?x=1", false);
  EXPECT_EQ(same.value, actionResult(true));
}

TEST_F(ShellCorePairing, ServiceCallsCarryTheirTimeOuts) {
  fake->realHttp = false;
  fake->httpReply = Result<HttpReply>::success({200, R"({"version":"0.3.9"})"});
  pairWith("https://ofis.example");
  checkUpdate(rt);
  ASSERT_EQ(fake->httpCalls.size(), 2u);
  EXPECT_EQ(fake->httpCalls[0].timeout, std::chrono::milliseconds(30s));
  EXPECT_EQ(fake->httpCalls[1].timeout, std::chrono::milliseconds(5s));
  EXPECT_EQ(fake->httpCalls[1].method, "GET");
  EXPECT_EQ(fake->httpCalls[1].url, std::string(context::kServiceAddress) + "/api/desktop/latest");
}

TEST_F(ShellCorePairing, UpdateCheckAnswers) {
  state->settings.panel_url = server.url() + "//";
  struct Case {
    int status;
    std::string body;
    std::string json;
  };
  const std::vector<Case> cases = {
      {200, R"({"version":"v0.3.9"})",
       R"({"currentVersion":"0.3.9","latestVersion":"v0.3.9","updateAvailable":false,"error":null})"},
      {200, R"({"version":"vv0.3.9"})",
       R"({"currentVersion":"0.3.9","latestVersion":"vv0.3.9","updateAvailable":false,"error":null})"},
      {200, R"({"version":"0.3.8"})",
       R"({"currentVersion":"0.3.9","latestVersion":"0.3.8","updateAvailable":true,"error":null})"},
      {200, R"({"version":"V0.3.9"})",
       R"({"currentVersion":"0.3.9","latestVersion":"V0.3.9","updateAvailable":true,"error":null})"},
      {200, R"(["0.3.9 "])",
       R"({"currentVersion":"0.3.9","latestVersion":"0.3.9 ","updateAvailable":true,"error":null})"},
      {200, "{}",
       R"({"currentVersion":"0.3.9","latestVersion":null,"updateAvailable":false,"error":null})"},
      {503, "",
       R"({"currentVersion":"0.3.9","latestVersion":null,"updateAvailable":false,"error":"Güncelleme sunucusu HTTP 503 Service Unavailable"})"},
      {599, "",
       R"({"currentVersion":"0.3.9","latestVersion":null,"updateAvailable":false,"error":"Güncelleme sunucusu HTTP 599 <unknown status code>"})"},
      {200, "yok",
       R"({"currentVersion":"0.3.9","latestVersion":null,"updateAvailable":false,"error":"Sürüm yanıtı ayrıştırılamadı: expected value at line 1 column 1"})"},
  };
  for (const auto& c : cases) {
    server.respond(c.status, c.body);
    InvokeResult r = checkUpdate(rt);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), c.json) << c.body;
  }
  EXPECT_EQ(server.requests().back().requestLine, "GET /api/desktop/latest HTTP/1.1");

  state->settings.panel_url = "http://127.0.0.1:1";
  InvokeResult down = checkUpdate(rt);
  EXPECT_EQ(down.value["error"].get<std::string>().rfind("Güncelleme denetlenemedi: ", 0), 0u);
}

}  // namespace
}  // namespace vm::shell
