#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>

#include "bridge_harness.h"
#include "support/tcp_sockets.h"

namespace vm::extension::test {
namespace {

const std::string kToken = "socket-token-abcdef";
const std::string kRaw401 = "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n";

ExtensionBridgeOptions options(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
  ExtensionBridgeOptions o;
  o.token = kToken;
  o.callTimeout = timeout;
  return o;
}

std::string upgradeRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

// A `res` frame answering `req`.
Json answer(const Json& req, Json data) {
  return Json{{"type", "res"}, {"id", req["id"]}, {"ok", true}, {"data", data}};
}

TEST(ExtensionSocket, UpgradeRules) {
  BridgeHarness h(options());
  struct Refused {
    const char* name;
    std::string request;
  };
  const Refused refused[] = {
      {"foreign origin with token",
       upgradeRequest("/v1/ws?token=" + kToken, "Origin: https://example.com\r\n")},
      {"other path", upgradeRequest("/v1/health?token=" + kToken)},
      {"no token", upgradeRequest("/v1/ws")},
      {"wrong token", upgradeRequest("/v1/ws?token=" + std::string(kToken.size(), 'x'))},
      {"wrong bearer, right query",
       upgradeRequest("/v1/ws?token=" + kToken, "Authorization: Bearer nope\r\n")},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(exchangeRaw(h.port(), r.request), kRaw401);
  }
  EXPECT_FALSE(h.connected());

  FakeExtension local(h.port(), "/v1/ws?token=" + kToken);  // a local program without Origin
  local.sync();
  FakeExtension browser(
      h.port(), "/v1/ws",
      {{"Origin", "chrome-extension://abc"}, {"x-velmoran-bridge-token", kToken}});
  browser.sync();
  FakeExtension oddTarget(h.port(), "//x/v1/./ws?token=" + kToken, {{"Origin", ""}});
  oddTarget.sync();
  EXPECT_TRUE(h.connected());

  // No valid handshake: the WebSocket layer refuses it.
  const std::string noKey =
      "GET /v1/ws?token=" + kToken +
      " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  EXPECT_EQ(exchangeRaw(h.port(), noKey).rfind("HTTP/1.1 400", 0), 0u);
}

TEST(ExtensionSocket, CallsAreAnsweredById) {
  BridgeHarness h(options());
  EXPECT_EQ(h.browserRead().get().error, "tarayıcı eklentisi düğüme bağlı değil");

  FakeExtension ext(h.port(), "/v1/ws?token=" + kToken);
  ext.send(Json{{"type", "ping"}, {"extra", 1}});
  EXPECT_EQ(ext.read(), (Json{{"type", "pong"}}));
  EXPECT_TRUE(h.connected());
  // Small frames both ways: none waits to be coalesced.
  const auto accepted = vm::testing::tcpConnections(h.port(), vm::testing::PortSide::Local);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(accepted[0].noDelay);

  auto read = h.browserRead();
  const Json req = ext.read();
  EXPECT_EQ(req.size(), 3u);
  EXPECT_EQ(req["type"], "req");
  EXPECT_EQ(req["method"], "browser_read");
  EXPECT_TRUE(std::regex_match(
      req["id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Noise first: all ignored without a reply.
  for (const char* noise : {"not json", "null", "5", "[]", R"({"type":"pong"})",
                            R"({"type":"res","id":"unknown"})", R"({"type":"res","id":7})"})
    ext.send(std::string(noise));
  ext.send(Json{
      {"type", "res"}, {"id", req["id"]}, {"data", {{"elements", Json::array()}}}});  // ok missing
  EXPECT_EQ(read.get().data, (Json{{"elements", Json::array()}}));

  const Json params{{"type", "click"}, {"index", 3}, {"submit", false}};
  auto act = h.browserAct(params);
  const Json actReq = ext.read();
  EXPECT_EQ(json::dump(actReq),
            R"({"type":"req","id":)" + json::dump(actReq["id"]) +
                R"(,"method":"browser_act","params":{"type":"click","index":3,"submit":false}})");
  ext.send(Json{{"type", "res"}, {"id", actReq["id"]}, {"ok", false}, {"error", 5}});
  EXPECT_EQ(act.get().error, "tarayıcı eklentisi hatası");

  auto failed = h.browserAct(params);
  const Json failedReq = ext.read();
  ext.send(json::dump(Json{
               {"type", "res"}, {"id", failedReq["id"]}, {"ok", false}, {"error", "sayfa yok"}}),
           true);
  EXPECT_EQ(failed.get().error, "sayfa yok");
  ext.send(answer(failedReq, 1));  // a second answer for a finished id changes nothing

  // An answer without `data` completes with no value at all; a null is a value.
  auto noData = h.browserRead();
  ext.send(Json{{"type", "res"}, {"id", ext.read()["id"]}, {"ok", "yes"}});
  EXPECT_TRUE(json::isUndefined(noData.get().data));
  auto nullData = h.browserRead();
  ext.send(Json{{"type", "res"}, {"id", ext.read()["id"]}, {"ok", true}, {"data", nullptr}});
  EXPECT_TRUE(nullData.get().data.is_null());
  ext.sync();  // the bridge is still serving this socket
}

// A client frame: FIN, the opcode, masked as clients must. Short payloads only.
std::string maskedFrame(std::uint8_t opcode, const std::string& payload) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

TEST(ExtensionSocket, FramesSentWithTheUpgradeAreRead) {
  BridgeHarness h(options());
  const UniqueFd sock = vm::testing::connectTcp(h.port());
  ASSERT_TRUE(sock.valid());
  const std::string ping = R"({"type":"ping"})";
  ASSERT_TRUE(vm::testing::writeAll(
      sock.get(),
      upgradeRequest("/v1/ws?token=" + kToken) + maskedFrame(0x1, ping) + maskedFrame(0x2, ping)));
  std::string got;
  const std::string pong = "\x81\x0f" + std::string(R"({"type":"pong"})");
  std::size_t head = std::string::npos;
  while (head == std::string::npos || got.size() < head + 4 + 2 * pong.size()) {
    // A bridge that lost the frames never answers: fail instead of hanging.
    pollfd ready{sock.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no answer after " << got.size() << " bytes";
    char chunk[4096];
    const ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << "closed after " << got.size() << " bytes";
    got.append(chunk, static_cast<std::size_t>(n));
    head = got.find("\r\n\r\n");
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  EXPECT_EQ(got.substr(head + 4), pong + pong);
}

TEST(ExtensionSocket, NewExtensionReplacesTheOld) {
  BridgeHarness h(options());
  FakeExtension first(h.port(), "/v1/ws?token=" + kToken);
  first.sync();
  auto pending = h.browserRead();
  const Json req = first.read();

  FakeExtension second(h.port(), "/v1/ws?token=" + kToken);
  second.sync();
  const CloseReason why = first.readUntilClosed();
  EXPECT_EQ(why.code, 1000);
  EXPECT_EQ(why.reason, "yeni eklenti bağlantısı açıldı");
  EXPECT_EQ(why.reason.size(), 36u);

  second.send(answer(req, "from the second"));  // a call made on the first, answered on the second
  EXPECT_EQ(pending.get().data, "from the second");

  auto next = h.browserRead();
  const Json nextReq = second.read();
  second.send(answer(nextReq, 2));
  EXPECT_EQ(next.get().data, 2);
  EXPECT_TRUE(h.connected());
}

TEST(ExtensionSocket, TimeOutAndDisconnect) {
  BridgeHarness h(options(std::chrono::milliseconds(40)));
  auto ext = std::make_unique<FakeExtension>(h.port(), "/v1/ws?token=" + kToken);
  ext->sync();
  auto act = h.browserAct(Json{{"type", "reload"}});
  const Json req = ext->read();
  EXPECT_EQ(act.get().error, "tarayıcı eklentisi yanıt vermedi (browser_act)");
  EXPECT_EQ(h.onIo([&] { return h.bridge().isExtensionConnected(); }), true);
  ext->send(answer(req, 1));  // too late: ignored
  ext->sync();

  auto beforeDisconnect = h.browserRead();
  ext->read();
  ext->close();
  ext.reset();
  EXPECT_EQ(beforeDisconnect.get().error, "tarayıcı eklentisi yanıt vermedi (browser_read)");
  EXPECT_FALSE(h.connected());
  EXPECT_EQ(
      httpRequest(h.port(), rawRequest("GET", "/v1/health?token=" + kToken)).json()["connected"],
      false);
  EXPECT_EQ(h.browserRead().get().error, "tarayıcı eklentisi düğüme bağlı değil");
}

TEST(ExtensionSocket, CloseFailsPendingCallsAndClosesWithoutStatus) {
  BridgeHarness h(options());
  FakeExtension ext(h.port(), "/v1/ws?token=" + kToken);
  ext.sync();
  EXPECT_EQ(
      httpRequest(h.port(), rawRequest("GET", "/v1/health?token=" + kToken)).json()["connected"],
      true);
  auto a = h.browserRead();
  auto b = h.browserAct(Json{{"type", "back"}});
  ext.read();
  ext.read();

  std::promise<void> closed;
  h.onIo([&] {
    h.bridge().close([&closed] { closed.set_value(); });
    return 0;
  });
  EXPECT_EQ(a.get().error, "eklenti köprüsü kapandı");
  EXPECT_EQ(b.get().error, "eklenti köprüsü kapandı");
  const CloseReason why = ext.readUntilClosed();
  EXPECT_EQ(why.code, 1005);  // a close frame without status
  EXPECT_TRUE(why.reason.empty());
  closed.get_future().get();
  EXPECT_EQ(h.browserRead().get().error, "tarayıcı eklentisi düğüme bağlı değil");
}

}  // namespace
}  // namespace vm::extension::test
