#include <gtest/gtest.h>

#include <mutex>

#include "runner/api/office_mcp.h"
#include "support/loopback_http.h"

namespace vm::api {
namespace {

using testing::LoopbackHttp;
using testing::LoopbackRequest;

std::string sse(const std::string& body, const std::string& extra = "") {
  return LoopbackHttp::reply(200, body, "Content-Type: text/event-stream\r\n" + extra);
}

// A tool endpoint answering by method.
struct FakeEndpoint {
  std::function<std::optional<std::string>(const Json& message)> answer;
  LoopbackHttp server{[this](const LoopbackRequest& req) -> std::optional<std::string> {
    auto message = json::parse(req.body);
    return answer(message ? *message : Json());
  }};
};

TEST(OfficeMcp, SessionIdTravelsAndEventStreamsSkipOtherMessages) {
  FakeEndpoint endpoint;
  endpoint.answer = [](const Json& m) -> std::optional<std::string> {
    const std::string method = m.value("method", "");
    if (method == "initialize") {
      return LoopbackHttp::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                 "Content-Type: application/json\r\nMcp-Session-Id: s-1\r\n");
    }
    if (method == "notifications/initialized") return LoopbackHttp::reply(202, "");
    if (method == "tools/list") {
      return sse(
          "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n\n"
          "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"gorev\"}]}}\n\n");
    }
    return sse(
        "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\","
        "\"text\":\"bir\"},{\"type\":\"image\",\"data\":\"x\"}]}}\n\n");
  };
  OfficeMcp mcp(endpoint.server.url("/mcp"), "TOKEN");
  EXPECT_EQ(mcp.tools(), Json::parse(R"([{"name":"gorev"}])"));
  EXPECT_EQ(mcp.call("gorev", Json{{"a", 1}}), "bir\n[image]");
  auto requests = endpoint.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"velmoran-api","version":"1"}},"id":1})");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[2].body, R"({"jsonrpc":"2.0","method":"tools/list","params":{},"id":2})");
  EXPECT_EQ(
      requests[3].body,
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"gorev","arguments":{"a":1}},"id":3})");
  EXPECT_EQ(requests[0].headers.find("mcp-session-id"), std::string::npos);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NE(requests[i].headers.find("mcp-session-id: s-1"), std::string::npos) << i;
    EXPECT_NE(requests[i].headers.find("authorization: Bearer TOKEN"), std::string::npos);
    EXPECT_NE(requests[i].headers.find("accept: application/json, text/event-stream"),
              std::string::npos);
  }
}

TEST(OfficeMcp, FailureTexts) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {LoopbackHttp::reply(401, "no"), "ofis MCP 401"},
      {sse("data: not json\n\n"), "ofis MCP yanıtı okunamadı"},
      {LoopbackHttp::reply(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})"),
       "ofis MCP hatası"},
      {LoopbackHttp::reply(200, R"({"jsonrpc":"2.0","id":1,"error":{"message":"yasak"}})"),
       "yasak"},
      {LoopbackHttp::reply(200, "<html>proxy</html>", "Content-Type: text/html\r\n"),
       "ofis MCP yanıtı okunamadı"},
  };
  for (const Case& c : cases) {
    LoopbackHttp server([&](const LoopbackRequest&) { return c.reply; });
    OfficeMcp mcp(server.url(), "T");
    try {
      mcp.rpc("tools/list", Json::object());
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(OfficeMcp, ToolErrorsAndOversizedOrSilentEndpoints) {
  LoopbackHttp server([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.body.find("\"slow\"") != std::string::npos) return std::nullopt;
    if (req.body.find("\"big\"") != std::string::npos) {
      return LoopbackHttp::reply(200, std::string(kMaxOfficeReplyBytes + 10, ' '));
    }
    return LoopbackHttp::reply(
        200,
        R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"content":[{"type":"text","text":"yok"}]}})");
  });
  OfficeMcp mcp(server.url(), "T");
  EXPECT_EQ(mcp.call("x", Json::object()), "HATA: yok");
  EXPECT_THROW(OfficeMcp(server.url(), "T").call("big", Json::object()), http::HttpError);
  // The 180 s limit, shortened through the transport.
  OfficeMcp slow(server.url(), "T", [](const http::Request& req, const CancelSignal&) {
    http::Request shorter = req;
    shorter.timeoutMs = 200;
    return http::request(shorter);
  });
  try {
    slow.call("slow", Json::object());
    ADD_FAILURE();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Timeout);
  }
}

}  // namespace
}  // namespace vm::api
