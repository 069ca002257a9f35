#include <gtest/gtest.h>

#include <sstream>

#include "runner/base/log.h"
#include "runner/config.h"
#include "runner/pairing.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace vm::runner {
namespace {

// Answers as the panel does: a JSON content type on every reply.
struct HttpStub : vm::testing::LoopbackHttp {
  using LoopbackHttp::LoopbackHttp;
  static std::string reply(int status, const std::string& body,
                           const std::string& extraHeaders = "") {
    return LoopbackHttp::reply(status, body, "Content-Type: application/json\r\n" + extraHeaders);
  }
};
using vm::test::TempDir;

TEST(EntryPairing, NormalizePanelUrl) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"office.example", "https://office.example"},
      {"office.example/app/x?y=1#z", "https://office.example"},
      {"https://Office.Example:443/app", "https://office.example"},
      {"https://office.example:8443/", "https://office.example:8443"},
      {"http://localhost:3000/app", "http://localhost:3000"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"localhost:3000", "https://localhost:3000"},
      // A host is read whole: a dotted number in front of a domain is part of the domain.
      {"https://127.0.0.1.nip.io:1/p", "https://127.0.0.1.nip.io:1"},
      {"https://10.1.2.3.nip.io:8443", "https://10.1.2.3.nip.io:8443"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080"},
      {"http://evil.com@127.0.0.1:1", "http://127.0.0.1:1"},
      {"HTTP://\\LocalHost:3000\\app", "http://localhost:3000"},
      {"\tmünchen.de\n", "https://xn--mnchen-3ya.de"},
  };
  for (const auto& [in, out] : ok) EXPECT_EQ(normalizePanelUrl(in), out) << in;

  const std::string https =
      "Panel adresi https olmalı (yerel kurulumda http://localhost olabilir).";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://office.example", https},
      {"http://10.0.0.5:3000", https},
      {"ftp://office.example", https},
      {"ws://localhost:3000", https},
      {"FILE://server/share", https},
      {"http://127.0.0.1.nip.io:1/p", https},
      {"http://localhost.example:3000", https},
      {"https://", "Panel adresi geçersiz."},
      {"https://1.2.3.4.5", "Panel adresi geçersiz."},
      {"http://127.0.0.1:1:2", "Panel adresi geçersiz."},
      {"http://127.0.0.1:47124.evil.com/login", "Panel adresi geçersiz."},
      {"http://127.0.0.1:47124 x", "Panel adresi geçersiz."},
      {"https://a b.example", "Panel adresi geçersiz."},
      {"https://[::1", "Panel adresi geçersiz."},
      {"https://a:99999", "Panel adresi geçersiz."},
      {"1http://x", "Panel adresi geçersiz."},
      {"", "Panel adresi geçersiz."},
  };
  for (const auto& [in, message] : bad) {
    try {
      normalizePanelUrl(in);
      ADD_FAILURE() << "accepted " << in;
    } catch (const PairError& e) {
      EXPECT_EQ(e.what(), message) << in;
    }
  }
}

PairRequest requestFor(const HttpStub& stub, const std::string& path = "/panel/app") {
  return PairRequest{stub.url() + path, "ABC-123", "makine", "linux", "x64"};
}

TEST(EntryPairing, SendsTheRequestAndReadsTheReply) {
  HttpStub stub([](const auto&) {
    return HttpStub::reply(
        200, R"({"deviceId":"dev1","token":"tok1","level":"auto","hardFloor":false})");
  });
  const PairResult result = pairWithPanel(requestFor(stub));
  EXPECT_EQ(result.origin, stub.url());
  EXPECT_EQ(result.deviceId, "dev1");
  EXPECT_EQ(result.token, "tok1");
  EXPECT_EQ(result.level, "auto");
  EXPECT_FALSE(result.hardFloor);

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/devices/pair");
  EXPECT_NE(requests[0].headers.find("content-type: application/json"), std::string::npos);
  EXPECT_EQ(requests[0].body,
            R"({"code":"ABC-123","name":"makine","platform":"linux","arch":"x64"})");
}

struct ReplyCase {
  std::string reply;
  std::string error;  // empty: success
};

TEST(EntryPairing, ReplyTable) {
  const std::vector<ReplyCase> cases = {
      {HttpStub::reply(200, R"({"deviceId":"d","token":"t"})"), ""},
      {HttpStub::reply(201, R"({"deviceId":"d","token":"t","level":"read"})"), ""},
      {HttpStub::reply(200, R"({"deviceId":"d"})"), "Eşleşme başarısız (200)."},
      {HttpStub::reply(200, R"({"deviceId":"d","token":""})"), "Eşleşme başarısız (200)."},
      {HttpStub::reply(200, R"({"deviceId":"d","error":"kod süresi doldu"})"), "kod süresi doldu"},
      {HttpStub::reply(400, R"({"error":"Eşleşme kodu geçersiz"})"), "Eşleşme kodu geçersiz"},
      {HttpStub::reply(400, R"({"deviceId":"d","token":"t"})"), "Eşleşme başarısız (400)."},
      {HttpStub::reply(500, "<html>oops</html>"), "Eşleşme başarısız (500)."},
      {HttpStub::reply(502, ""), "Eşleşme başarısız (502)."},
      {HttpStub::reply(200, "[1,2]"), "Eşleşme başarısız (200)."},
      {HttpStub::reply(400, R"({"error":5})"), "Eşleşme başarısız (400)."},
      // A redirect is an answer like any other: never followed, so a pairing code is never
      // carried to another host.
      {HttpStub::reply(302, R"({"deviceId":"d","token":"t"})",
                       "Location: http://127.0.0.1:1/api/devices/pair\r\n"),
       "Eşleşme başarısız (302)."},
      {HttpStub::reply(307, "", "Location: /elsewhere\r\n"), "Eşleşme başarısız (307)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    HttpStub stub([&](const auto&) { return c.reply; });
    try {
      const auto result = pairWithPanel(requestFor(stub));
      EXPECT_EQ(c.error, "") << "paired unexpectedly";
      EXPECT_EQ(result.deviceId, "d");
    } catch (const PairError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(stub.requests().size(), 1u);
  }
}

TEST(EntryPairing, UnreachableAndSilentPanels) {
  int freePort;
  {
    HttpStub closed([](const auto&) { return std::nullopt; });
    freePort = closed.port();
  }
  try {
    pairWithPanel(
        PairRequest{"http://127.0.0.1:" + std::to_string(freePort), "c", "n", "linux", "x64"});
    ADD_FAILURE();
  } catch (const PairError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Panele ulaşılamadı: ", 0), 0u) << e.what();
  }

  HttpStub silent([](const auto&) { return std::nullopt; });
  try {
    pairWithPanel(requestFor(silent), PairOptions{200});
    ADD_FAILURE();
  } catch (const PairError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Panele ulaşılamadı: ", 0), 0u) << e.what();
  }
}

class EntryPairCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    vm::log::setSink([this](const std::string& line) { logged_.push_back(line); });
  }
  void TearDown() override { vm::log::setSink(nullptr); }

  std::vector<std::string> logged_;
  TempDir dir_;
};

TEST_F(EntryPairCommand, RePairingKeepsTheOtherKeys) {
  dir_.write("cfg/node.json",
             R"({"allowTerminal":true,"panelUrl":"https://old.example","deviceId":"old",)"
             R"("maxTurns":4,"token":"oldtok","workRoot":"/w","cardsDir":"/c","custom":[1]})");
  HttpStub stub([](const auto&) {
    return HttpStub::reply(200, R"({"deviceId":"new","token":"newtok","level":"read"})");
  });
  std::ostringstream err;
  EXPECT_EQ(runPair(requestFor(stub), dir_ / "cfg/node.json", err), 0);
  EXPECT_EQ(err.str(), "");
  const auto doc = vm::json::parse(dir_.read("cfg/node.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(vm::json::dump(*doc),
            R"({"allowTerminal":true,"panelUrl":")" + stub.url() +
                R"(","deviceId":"new","maxTurns":4,)"
                R"("token":"newtok","workRoot":"/w","cardsDir":"/c","custom":[1]})");
  ASSERT_EQ(logged_.size(), 1u);
  const auto line = vm::json::parse(logged_[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["msg"], "eşlendi");
  EXPECT_EQ(vm::json::dump(*line).substr(vm::json::dump(*line).find(",\"msg\"")),
            R"(,"msg":"eşlendi","deviceId":"new","panelUrl":")" + stub.url() +
                R"(","level":"Yalnız oku","config":")" + (dir_ / "cfg/node.json").string() + "\"}");
}

TEST_F(EntryPairCommand, OverAnIncompleteConfigOnlyThePairingFields) {
  dir_.write("node.json", R"({"workRoot":"/w","token":""})");
  HttpStub stub([](const auto&) {
    return HttpStub::reply(200, R"({"deviceId":"d","token":"t","level":"full"})");
  });
  std::ostringstream err;
  EXPECT_EQ(runPair(requestFor(stub), dir_ / "node.json", err), 0);
  EXPECT_EQ(dir_.read("node.json"), "{\n  \"panelUrl\": \"" + stub.url() +
                                        "\",\n  \"deviceId\": \"d\",\n  \"token\": \"t\"\n}\n");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].find("\"level\""), std::string::npos);  // not one of the three levels
  EXPECT_EQ(vm::test::modeOf(dir_ / "node.json"), 0600u);
}

TEST_F(EntryPairCommand, FailuresGoToStandardErrorAsOneJsonLine) {
  dir_.write("node.json", R"({"panelUrl":"https://o.example","deviceId":"d","token":"t"})");
  HttpStub stub(
      [](const auto&) { return HttpStub::reply(400, R"({"error":"Eşleşme kodu geçersiz"})"); });
  std::ostringstream err;
  EXPECT_EQ(runPair(requestFor(stub), dir_ / "node.json", err), 1);
  EXPECT_EQ(err.str(), "{\"msg\":\"eşleşme başarısız\",\"error\":\"Eşleşme kodu geçersiz\"}\n");
  EXPECT_TRUE(logged_.empty());
  EXPECT_EQ(dir_.read("node.json"),
            R"({"panelUrl":"https://o.example","deviceId":"d","token":"t"})");

  // A config that cannot be saved fails the same way.
  HttpStub ok([](const auto&) { return HttpStub::reply(200, R"({"deviceId":"d","token":"t"})"); });
  std::ostringstream err2;
  EXPECT_EQ(runPair(requestFor(ok), dir_ / "node.json/inner.json", err2), 1);
  EXPECT_EQ(err2.str().rfind("{\"msg\":\"eşleşme başarısız\",\"error\":", 0), 0u) << err2.str();
}

// Addresses that name this computer's stub only in a misreading: nothing reaches the stub, nothing
// is stored. The one that a browser does read as the stub (user name in front) goes there.
TEST_F(EntryPairCommand, AddressesAreReadAsABrowserReadsThem) {
  HttpStub stub(
      [](const auto&) { return HttpStub::reply(200, R"({"deviceId":"d","token":"t"})"); });
  const std::string port = std::to_string(stub.port());
  const std::string https =
      "Panel adresi https olmalı (yerel kurulumda http://localhost olabilir).";
  const struct {
    std::string url;
    std::string error;  // empty: paired with the stub
  } cases[] = {
      {"http://127.0.0.1.nip.io:" + port + "/p", https},
      {"http://127.0.0.1:" + port + ":2", "Panel adresi geçersiz."},
      {"http://127.0.0.1:" + port + ".evil.example/login", "Panel adresi geçersiz."},
      {"http://127.0.0.1:" + port + " x", "Panel adresi geçersiz."},
      {"http://127.0.0.1\t.evil.example:" + port, https},
      {"https://127.0.0.1.1:" + port, "Panel adresi geçersiz."},
      {"http://evil.example@127.0.0.1:" + port + "/p", ""},
      {"http://0x7f.1:" + port + "\\p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto config = dir_ / "pair.json";
    std::filesystem::remove(config);
    const std::size_t before = stub.requests().size();
    std::ostringstream err;
    PairRequest request{c.url, "ABC-123", "makine", "linux", "x64"};
    if (c.error.empty()) {
      EXPECT_EQ(runPair(request, config, err), 0) << err.str();
      EXPECT_EQ(stub.requests().size(), before + 1);
      EXPECT_EQ((*vm::json::parse(dir_.read("pair.json")))["panelUrl"], stub.url());
    } else {
      EXPECT_EQ(runPair(request, config, err), 1);
      EXPECT_EQ(err.str(),
                vm::json::dump(Json{{"msg", "eşleşme başarısız"}, {"error", c.error}}) + "\n");
      EXPECT_EQ(stub.requests().size(), before);
      EXPECT_FALSE(std::filesystem::exists(config));
    }
  }
}

}  // namespace
}  // namespace vm::runner
