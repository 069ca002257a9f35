#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "bridge_harness.h"
#include "common/crypto/crypto.h"
#include "runner/base/exec_error.h"
#include "support/tcp_sockets.h"
#include "support/temp_dir.h"

namespace vm::extension::test {
namespace {

const std::string kToken = "test-token-0123456789";

ExtensionBridgeOptions withToken() {
  ExtensionBridgeOptions o;
  o.token = "  " + kToken + " ";
  return o;
}

class ExtensionHttp : public ::testing::Test {
 protected:
  BridgeHarness h{withToken()};

  HttpReply send(const std::string& method, const std::string& target, Headers headers = {},
                 std::optional<std::string> body = std::nullopt) {
    return httpRequest(h.port(), rawRequest(method, target, headers, body));
  }
  HttpReply authed(const std::string& method, const std::string& target,
                   std::optional<std::string> body = std::nullopt, Headers headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + kToken);
    return send(method, target, headers, body);
  }
  static Json err(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
};

TEST_F(ExtensionHttp, StartsWithGivenTokenAndAnswersHealth) {
  EXPECT_EQ(h.token(), kToken);
  EXPECT_EQ(h.bridge().url(), "http://127.0.0.1:" + std::to_string(h.port()));
  EXPECT_EQ(h.bridge().wsUrl(), "ws://127.0.0.1:" + std::to_string(h.port()) + "/v1/ws");
  const HttpReply r = authed("GET", "/v1/health");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      r.body,
      R"({"ok":true,"bridgeVersion":1,"connected":false,"slots":[],"cookieCount":0,"cookieDomains":[]})");
}

TEST_F(ExtensionHttp, TokenMatrix) {
  struct Case {
    const char* name;
    Headers headers;
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"bearer any case", {{"Authorization", "bEARER " + kToken}}, "/v1/health", 200},
      {"token header with spaces",
       {{"X-Velmoran-Bridge-Token", "  " + kToken + "  "}},
       "/v1/health",
       200},
      {"query on health", {}, "/v1/health?token=" + kToken, 200},
      {"query on slots", {}, "/v1/slots?x=1&token=" + kToken, 200},
      {"query on summary", {}, "/v1/cookies/summary?token=" + kToken, 200},
      {"query on unknown path", {}, "/nope?token=" + kToken, 404},
      {"wrong bearer beats right query",
       {{"Authorization", "Bearer nope"}},
       "/v1/health?token=" + kToken,
       401},
      {"other scheme falls through",
       {{"Authorization", "Basic abc"}},
       "/v1/health?token=" + kToken,
       200},
      {"different length", {{"Authorization", "Bearer " + kToken + "x"}}, "/v1/health", 401},
      {"same length, wrong",
       {{"Authorization", "Bearer " + std::string(kToken.size(), 'a')}},
       "/v1/health",
       401},
      {"empty query token", {}, "/v1/health?token=", 401},
      {"no token on unknown path", {}, "/nope", 401},
      {"no token", {}, "/v1/health", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = send("GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.json(), err("yetkisiz köprü isteği"));
    } else if (c.status == 404) {
      EXPECT_EQ(r.json(), err("bilinmeyen uç"));
    }
  }
}

TEST_F(ExtensionHttp, CorsOnlyForExtensionOrigins) {
  const HttpReply pre = send("OPTIONS", "/anything/at/all", {{"Origin", "chrome-extension://abc"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.at("access-control-allow-origin"), "chrome-extension://abc");
  EXPECT_EQ(pre.headers.at("vary"), "Origin");
  EXPECT_EQ(pre.headers.at("access-control-allow-headers"),
            "Authorization, Content-Type, X-Velmoran-Bridge-Token");
  EXPECT_EQ(pre.headers.at("access-control-allow-methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_FALSE(pre.has("access-control-allow-credentials"));
  EXPECT_FALSE(pre.has("access-control-max-age"));

  const HttpReply foreignPre = send("OPTIONS", "/v1/health", {{"Origin", "https://example.com"}});
  EXPECT_EQ(foreignPre.status, 204u);
  EXPECT_FALSE(foreignPre.has("access-control-allow-origin"));

  const HttpReply denied = send("GET", "/v1/health", {{"Origin", "moz-extension://x"}});
  EXPECT_EQ(denied.status, 401u);
  EXPECT_EQ(denied.headers.at("access-control-allow-origin"), "moz-extension://x");

  const HttpReply foreign =
      authed("GET", "/v1/health", std::nullopt, {{"Origin", "https://example.com"}});
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_FALSE(foreign.has("access-control-allow-origin"));
  EXPECT_FALSE(foreign.has("vary"));

  const HttpReply upper =
      authed("GET", "/v1/health", std::nullopt, {{"Origin", "Chrome-Extension://abc"}});
  EXPECT_FALSE(upper.has("access-control-allow-origin"));
}

TEST_F(ExtensionHttp, RoutesMatchMethodAndExactPath) {
  EXPECT_EQ(authed("GET", "/v1/health/").status, 404u);
  EXPECT_EQ(authed("POST", "/v1/health", "{}").status, 404u);
  EXPECT_EQ(authed("PUT", "/v1/cookies", "{}").status, 404u);
  EXPECT_EQ(authed("GET", "/V1/health").status, 404u);
  EXPECT_EQ(authed("GET", "//evil.example/v1/health").status, 200u);
  EXPECT_EQ(authed("GET", "/v1/x/../health").status, 200u);
  EXPECT_EQ(authed("GET", "http://other/v1/%2e%2e/v1/slots").status, 200u);
  EXPECT_EQ(authed("GET", "//x:99999/v1/health").status, 400u);  // refused, and the bridge goes on
  EXPECT_EQ(authed("GET", "/v1/health").status, 200u);
}

TEST_F(ExtensionHttp, BodyReading) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "id ve dir zorunludur"},
      {"", "id ve dir zorunludur"},
      {"  \n ", "id ve dir zorunludur"},
      {"[]", "JSON nesnesi bekleniyordu"},
      {"null", "JSON nesnesi bekleniyordu"},
      {"{", "geçersiz JSON gövdesi"},
      {"\xEF\xBB\xBF{\"id\":1,\"dir\":2}", "id ve dir zorunludur"},
      {R"({"id":"  ","dir":"/x"})", "id ve dir zorunludur"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body.value_or("<none>"));
    const HttpReply r = authed("POST", "/v1/slots/register", body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), err(error));
  }
}

TEST_F(ExtensionHttp, BodyLimitCountsBytes) {
  const std::string head = R"({"id":"a","dir":"/nonexistent-vm-dir"})";
  const std::string exact = head + std::string(524288 - head.size(), ' ');
  const HttpReply atLimit = authed("POST", "/v1/slots/register", exact);
  EXPECT_EQ(atLimit.status, 400u);
  EXPECT_NE(atLimit.json()["error"].get<std::string>().find("ENOENT"), std::string::npos);

  const HttpReply over = authed("POST", "/v1/slots/register", exact + " ");
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.json(), err("köprü istek gövdesi 512 KB sınırını aşıyor"));

  // A declared 100 MB body is refused before any of it is sent.
  const std::string declared =
      "POST /v1/cookies/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Length: 104857600\r\n\r\n";
  EXPECT_EQ(httpRequest(h.port(), declared).json(),
            err("köprü istek gövdesi 512 KB sınırını aşıyor"));

  // A chunked body is counted as it arrives.
  std::string chunked = "POST /v1/cookies/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(300000, ' ');
  for (int i = 0; i < 2; ++i) chunked += "493e0\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(httpRequest(h.port(), chunked).json(),
            err("köprü istek gövdesi 512 KB sınırını aşıyor"));

  // A route without a body never reads one, however large it is declared.
  const std::string getWithBody = "GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                  kToken + "\r\nContent-Length: 104857600\r\n\r\n";
  EXPECT_EQ(httpRequest(h.port(), getWithBody).status, 200u);
}

TEST_F(ExtensionHttp, CookieRoutes) {
  const Json missing = err("raw ve allowedDomains zorunludur");
  EXPECT_EQ(authed("POST", "/v1/cookies/import", R"({"raw":"x","allowedDomains":[" ",""]})").json(),
            missing);
  EXPECT_EQ(
      authed("POST", "/v1/cookies/import", R"({"raw":"  ","allowedDomains":["a.com"]})").json(),
      missing);
  EXPECT_EQ(authed("POST", "/v1/cookies/import", R"({"raw":5,"allowedDomains":"a.com"})").json(),
            missing);

  const Json import{
      {"raw",
       R"([{"domain":".Example.com","name":"sid","value":"secret-value"},{"domain":"EXAMPLE.com","name":"sid","value":"secret-value-2"},{"domain":"evil.org","name":"x","value":"y"}])"},
      {"allowedDomains", {"example.com"}}};
  const HttpReply imported = authed("POST", "/v1/cookies/import", json::dump(import));
  EXPECT_EQ(imported.status, 200u);
  EXPECT_EQ(
      imported.body,
      R"({"ok":true,"importedCount":2,"rejectedCount":1,"rejected":[{"line":3,"reason":"alan adı beyaz listede değil","domain":"evil.org","name":"x"}],"redactedPreview":[{"domain":".Example.com","name":"sid","path":"/","secure":false,"httpOnly":false,"redactedValue":"se***ue"},{"domain":"EXAMPLE.com","name":"sid","path":"/","secure":false,"httpOnly":false,"redactedValue":"se***-2"}]})");

  const Json broken{{"raw", "[{\"domain\":\"example.com\",\"name\":\"n\"},]"},
                    {"allowedDomains", {"example.com"}}};
  const HttpReply refused = authed("POST", "/v1/cookies/import", json::dump(broken));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_FALSE(refused.json()["error"].get<std::string>().empty());

  const Json health = authed("GET", "/v1/health").json();
  EXPECT_EQ(health["cookieCount"], 1);
  EXPECT_EQ(health["cookieDomains"], Json::array({"example.com"}));
  const HttpReply summary = authed("GET", "/v1/cookies/summary");
  EXPECT_EQ(summary.body.find("secret"), std::string::npos);
  EXPECT_EQ(summary.json()["cookies"][0]["domain"], "EXAMPLE.com");

  EXPECT_EQ(authed("DELETE", "/v1/cookies").body, R"({"ok":true})");
  const Json after = authed("GET", "/v1/health").json();
  EXPECT_EQ(after["cookieCount"], 0);
  EXPECT_EQ(after["cookieDomains"], Json::array());
}

TEST_F(ExtensionHttp, SlotRoutes) {
  namespace fs = std::filesystem;
  const vm::test::TempDir temp;
  const fs::path dir = temp.path();
  std::ofstream(dir / "manifest.json")
      << R"({"manifest_version":3,"name":"Yardımcı","permissions":["tabs"]})";
  const Json body{{"id", " helper "}, {"dir", " " + dir.string() + " "}};
  const HttpReply r = authed("POST", "/v1/slots/register", json::dump(body));
  EXPECT_EQ(r.status, 200u);
  const Json slot{{"id", "helper"},     {"dir", dir.string()},  {"name", "Yardımcı"},
                  {"version", "0.0.0"}, {"manifestVersion", 3}, {"permissions", {"tabs"}}};
  const Json args = Json::array(
      {"--disable-extensions-except=" + dir.string(), "--load-extension=" + dir.string()});
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"slot", slot}, {"chromiumArgs", args}}));
  EXPECT_EQ(authed("GET", "/v1/slots").json(),
            (Json{{"ok", true}, {"slots", {slot}}, {"chromiumArgs", args}}));
  EXPECT_EQ(authed("GET", "/v1/health").json()["slots"], Json::array({slot}));

  std::ofstream(dir / "manifest.json") << R"({"manifest_version":3,"permissions":["debugger"]})";
  const Json again{{"id", "helper"}, {"dir", dir.string()}};
  EXPECT_EQ(authed("POST", "/v1/slots/register", json::dump(again)).json(),
            err("Eklenti izni engellendi (helper): debugger"));
  EXPECT_EQ(authed("GET", "/v1/slots").json()["slots"], Json::array({slot}));
}

TEST(ExtensionStart, HostAndPortChecks) {
  boost::asio::io_context io;
  for (const char* host : {"[::1]", "0.0.0.0", "example.com"}) {
    ExtensionBridgeOptions o;
    o.host = host;
    try {
      ExtensionBridge::start(io, o);
      ADD_FAILURE() << host;
    } catch (const ExecError& e) {
      EXPECT_EQ(
          std::string(e.what()),
          std::string("eklenti köprüsü yalnız yerel loopback adresini dinleyebilir: ") + host);
    }
  }
  ExtensionBridgeOptions tooHigh;
  tooHigh.port = 70000;
  EXPECT_THROW(ExtensionBridge::start(io, tooHigh), ExecError);

  auto first = ExtensionBridge::start(io, {});
  EXPECT_EQ(first->token().size(), 48u);
  EXPECT_EQ(first->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  ExtensionBridgeOptions taken;
  taken.port = std::stoi(first->url().substr(first->url().rfind(':') + 1));
  try {
    ExtensionBridge::start(io, taken);
    ADD_FAILURE() << "bound a taken port";
  } catch (const ExecError& e) {
    EXPECT_NE(std::string(e.what()).find("EADDRINUSE"), std::string::npos) << e.what();
  }
  EXPECT_NE(ExtensionBridge::start(io, {})->token(), first->token());
}

TEST(ExtensionStart, Ipv6LoopbackIsBracketed) {
  ExtensionBridgeOptions o;
  o.host = "::1";
  o.token = kToken;
  std::unique_ptr<BridgeHarness> h;
  try {
    h = std::make_unique<BridgeHarness>(o);
  } catch (const ExecError& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(h->bridge().url(), "http://[::1]:" + std::to_string(h->port()));
  EXPECT_EQ(h->bridge().wsUrl(), "ws://[::1]:" + std::to_string(h->port()) + "/v1/ws");
  const HttpReply r =
      httpRequest(h->port(), rawRequest("GET", "/v1/health?token=" + kToken), "::1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.json()["bridgeVersion"], 1);
}

TEST(ExtensionStart, CloseTwiceFreesThePort) {
  auto h = std::make_unique<BridgeHarness>(withToken());
  const std::uint16_t port = h->port();
  h->close();
  h->close();
  EXPECT_FALSE(vm::testing::connectTcp(port).valid());  // nobody listens any more
  EXPECT_TRUE(vm::testing::canBind(port));
}

}  // namespace
}  // namespace vm::extension::test
