#include <gtest/gtest.h>

#include "runner/api/provider_wire.h"

namespace vm::api {
namespace {

TEST(ProviderWire, SafeJsonTakesOnlyObjects) {
  for (const char* text : {"[1]", "null", "7", "{", "", "\"x\""}) {
    EXPECT_EQ(safeJson(text), Json::object()) << text;
  }
  EXPECT_EQ(safeJson(R"({"a":1})"), (Json{{"a", 1}}));
}

TEST(ProviderWire, RetryAfterSeconds) {
  const std::int64_t now = 1796083200000;  // 2026-12-01T00:00:00Z
  EXPECT_EQ(retryAfterSeconds(std::string("1.2"), now), 2);
  EXPECT_EQ(retryAfterSeconds(std::string(" 0 "), now), 0);
  EXPECT_EQ(retryAfterSeconds(std::string("Tue, 01 Dec 2026 00:00:05 GMT"), now), 5);
  EXPECT_EQ(retryAfterSeconds(std::string("Wed, 21 Oct 2015 07:28:00 GMT"), now), 0);
  EXPECT_EQ(retryAfterSeconds(std::string("soon"), now), std::nullopt);
  EXPECT_EQ(retryAfterSeconds(std::string("1."), now), std::nullopt);
  EXPECT_EQ(retryAfterSeconds(std::nullopt, now), std::nullopt);
}

// A header of any length is read without overflow; asking for more than a day is no hint.
TEST(ProviderWire, RetryAfterBeyondADayCountsAsAbsent) {
  const std::int64_t now = 1796083200000;  // 2026-12-01T00:00:00Z
  const struct {
    std::string header;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {std::string(30, '9'), std::nullopt},
      {std::string(400, '9'), std::nullopt},
      {"1." + std::string(400, '9'), 2},
      {std::string(400, '0') + "7", 7},
      {"86400", 86400},
      {"86400.0", 86400},
      {"86400.01", std::nullopt},
      {"86401", std::nullopt},
      {"Wed, 02 Dec 2026 00:00:00 GMT", 86400},
      {"Wed, 02 Dec 2026 00:00:01 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAfterSeconds(c.header, now), c.seconds) << c.header.substr(0, 40);
  }
}

TEST(ProviderWire, ProviderOfModelIds) {
  EXPECT_EQ(apiProviderOf("openrouter/meta/llama-3:free"), "openrouter");
  EXPECT_EQ(apiProviderOf("anthropic/claude-x@2025+1"), "anthropic");
  for (const char* bad : {"nope/x", "openai/", "openai", "openai/a b", "/x"}) {
    EXPECT_EQ(apiProviderOf(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(apiProviderOf("openai/" + std::string(151, 'a')), std::nullopt);
}

TEST(ProviderWire, BaseAddresses) {
  ProviderHosts h;
  EXPECT_EQ(apiBaseUrl("anthropic", Json::object(), h), h.anthropic + "/v1");
  EXPECT_EQ(apiBaseUrl("google", Json::object(), h), h.google + "/v1beta/openai");
  EXPECT_EQ(apiBaseUrl("groq", Json::object(), h), h.groq + "/openai/v1");
  EXPECT_EQ(apiBaseUrl("openrouter", Json::object(), h), h.openrouter + "/api/v1");
  EXPECT_EQ(apiBaseUrl("ollama", Json::object(), h), h.ollamaCloud + "/v1");
  EXPECT_EQ(apiBaseUrl("ollama", Json{{"baseUrl", "http://box:11434//"}}, h),
            "http://box:11434/v1");
  EXPECT_EQ(apiBaseUrl("moonshot", Json{{"region", "cn"}}, h), h.moonshotCn + "/v1");
  EXPECT_EQ(apiBaseUrl("zai", Json{{"endpoint", "coding"}}, h), h.zai + "/api/coding/paas/v4");
  EXPECT_EQ(apiBaseUrl("zai", Json::object(), h), h.zai + "/api/paas/v4");
  EXPECT_EQ(apiBaseUrl("custom", Json{{"baseUrl", "https://x.test/v1/"}}, h), "https://x.test/v1");
  EXPECT_EQ(apiBaseUrl("custom", Json::object(), h), std::nullopt);
  EXPECT_EQ(apiBaseUrl("other", Json::object(), h), std::nullopt);
}

TEST(ProviderWire, AnthropicPayloadSplitsTheCachePrefixOnceAndGroupsToolResults) {
  const std::string marker = kContextCacheBoundary;
  const Json messages = Json::array({
      {{"role", "user"}, {"content", "  static part \n" + marker + "\n first "}},
      {{"role", "assistant"},
       {"content", "ok"},
       {"tool_calls",
        {{{"id", "t1"}, {"type", "function"}, {"function", {{"name", "a"}, {"arguments", "[1]"}}}},
         {{"id", "t2"},
          {"type", "function"},
          {"function", {{"name", "b"}, {"arguments", R"({"x":1})"}}}}}}},
      {{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "r1"}},
      {{"role", "tool"}, {"tool_call_id", "t2"}, {"content", "r2"}},
      {{"role", "assistant"}, {"content", nullptr}},
      {{"role", "user"}, {"content", "static part" + marker + "second"}},
      {{"role", "user"}, {"content", marker + "  "}},
      {{"role", "user"}, {"content", "plain"}},
  });
  AnthropicPayload p = buildAnthropicPayload(messages);
  EXPECT_EQ(p.system, Json::parse(R"([{"type":"text","text":"static part",
                                     "cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(json::dump(p.messages), json::dump(Json::parse(R"([
    {"role":"user","content":"first"},
    {"role":"assistant","content":[{"type":"text","text":"ok"},
      {"type":"tool_use","id":"t1","name":"a","input":{}},
      {"type":"tool_use","id":"t2","name":"b","input":{"x":1}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},
      {"type":"tool_result","tool_use_id":"t2","content":"r2"}]},
    {"role":"user","content":"second"},
    {"role":"user","content":")" + marker + R"(  "},
    {"role":"user","content":"plain"}])")));
}

TEST(ProviderWire, RequestsOfBothFormats) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  const Json tools = Json::array(
      {{{"type", "function"},
        {"function", {{"name", "a"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}},
       {{"type", "function"},
        {"function", {{"name", "b"}, {"description", ""}, {"parameters", {{"type", "object"}}}}}}});
  http::Request a = buildProviderRequest("anthropic", "http://h/v1", "m", "K", messages, tools);
  EXPECT_EQ(a.url, "http://h/v1/messages");
  EXPECT_EQ(a.headers, (http::Headers{{"content-type", "application/json"},
                                      {"anthropic-version", "2023-06-01"},
                                      {"x-api-key", "K"}}));
  EXPECT_EQ(
      a.body,
      R"({"model":"m","max_tokens":8192,"stream":true,"messages":[{"role":"user","content":"hi"}],)"
      R"("tools":[{"name":"a","description":"d","input_schema":{"type":"object"}},)"
      R"({"name":"b","description":"","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}]})");
  http::Request o =
      buildProviderRequest("openrouter", "http://h/api/v1", "x/y", "K", messages, Json::array());
  EXPECT_EQ(o.url, "http://h/api/v1/chat/completions");
  EXPECT_EQ(o.headers, (http::Headers{{"content-type", "application/json"},
                                      {"authorization", "Bearer K"},
                                      {"x-title", "velmoran"}}));
  EXPECT_EQ(o.body, R"({"model":"x/y","messages":[{"role":"user","content":"hi"}]})");
  http::Request c = buildProviderRequest("custom", "http://h", "m", "", messages, tools);
  EXPECT_EQ(c.headers.size(), 1u);
  EXPECT_NE(c.body.find(R"("tool_choice":"auto")"), std::string::npos);
}

TEST(ProviderWire, AnthropicStreamWithThinkingAndPiecewiseToolInput) {
  const std::string sse =
      "event: message_start\r\n"
      "data: "
      "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"usage\":{\"input_tokens\":100,"
      "\"cache_read_input_tokens\":7}}}\r\n\r\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,"
      "\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu_1\",\"name\":\"read_file\",\"input\":{}"
      "}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"thinking\",\"thinking\":\"hm\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"m\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Bak\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,"
      "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"pa\"}}\n\n"
      "data: not json\n\n"
      "event: content_block_delta\ndata: {\"index\":2,"
      "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"th\\\":\\\"a.txt\\\"}\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":9,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"lost\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":50,"
      "\"input_tokens\":3}}\n\n"
      "data: [DONE]\n\n";
  ParsedReply r = parseAnthropicSse(sse);
  EXPECT_EQ(r.id, "msg_1");
  EXPECT_EQ(r.thinking, "hmm");
  EXPECT_EQ(r.text, "Bak");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].id, "tu_1");
  EXPECT_EQ(r.calls[0].argumentsText, R"({"path":"a.txt"})");
  EXPECT_EQ(r.usage.freshInput, 100);
  EXPECT_EQ(r.usage.output, 50);
  EXPECT_EQ(r.usage.cached, 7);

  // Cut off in the middle: what arrived is kept, the open tool call with its partial input too.
  ParsedReply cut = parseAnthropicSse(sse.substr(0, sse.find("not json")));
  EXPECT_EQ(cut.text, "Bak");
  ASSERT_EQ(cut.calls.size(), 1u);
  EXPECT_EQ(cut.calls[0].argumentsText, "{\"pa");
  EXPECT_EQ(safeJson(cut.calls[0].argumentsText), Json::object());
}

TEST(ProviderWire, ChatCompletionsStreamJoinsNamesAndOrdersByIndex) {
  const std::string sse =
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"x1\",\"function\":"
      "{\"name\":\"gr\",\"arguments\":\"{\\\"pattern\\\"\"}}]}}]}\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"list_dir\"}}"
      "]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"name\":\"ep\","
      "\"arguments\":\":\\\"x\\\"}\"}}]}}]}\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"function\":{\"arguments\":\"{}\"}}]"
      "}}]}\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":5,"
      "\"prompt_tokens_details\":{\"cached_tokens\":800}}}\n"
      "data: [DONE]\n";
  ParsedReply r = parseOpenAiSse(sse);
  EXPECT_EQ(r.id, "c1");
  EXPECT_EQ(r.text, "A");
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].id, "call-0");
  EXPECT_EQ(r.calls[0].name, "list_dir");
  EXPECT_EQ(r.calls[0].argumentsText, "{}");
  EXPECT_EQ(r.calls[1].id, "x1");
  EXPECT_EQ(r.calls[1].name, "grep");
  EXPECT_EQ(r.calls[1].argumentsText, R"({"pattern":"x"})");
  EXPECT_EQ(r.usage.freshInput, 200);
  EXPECT_EQ(r.usage.cached, 800);
  EXPECT_EQ(r.usage.output, 5);
}

TEST(ProviderWire, JsonReaders) {
  ParsedReply o = parseOpenAiJson(R"({"id":"r","choices":[{"message":{"content":null,
      "tool_calls":[{"id":"a","function":{"name":"x","arguments":"{\"k\":1}"}},
                    {"function":{"arguments":"{}"}},{"function":{"name":"y"}}]}}],
      "usage":{"prompt_tokens":1000,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":800}}})");
  EXPECT_EQ(o.text, "");
  ASSERT_EQ(o.calls.size(), 2u);
  EXPECT_EQ(o.calls[1].id, "call-1");
  EXPECT_EQ(o.calls[1].argumentsText, "{}");
  EXPECT_EQ(o.usage.freshInput, 200);
  ParsedReply a = parseAnthropicJson(R"({"content":[{"type":"thinking","thinking":"t"},
      {"type":"text","text":"a"},{"type":"tool_use","name":"n","input":{"q":2}},{"type":"text","text":"b"}],
      "usage":{"input_tokens":4,"output_tokens":2,"cache_creation_input_tokens":9}})");
  EXPECT_EQ(a.id, std::nullopt);
  EXPECT_EQ(a.text, "ab");
  EXPECT_EQ(a.thinking, "t");
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls[0].id, "call-0");
  EXPECT_EQ(a.calls[0].argumentsText, R"({"q":2})");
  EXPECT_EQ(a.usage.cacheCreation, 9);
  EXPECT_THROW(readProviderReply("openai", "text/html", "<html>busy</html>"), std::runtime_error);
  EXPECT_EQ(readProviderReply("anthropic", "text/event-stream; charset=utf-8", "").text, "");
}

// A 200 that carries an error in place of an answer is no answer: the readers say so.
TEST(ProviderWire, RepliesThatCarryAnError) {
  const std::string overloaded =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
      "\"message\":\"Overloaded\"}}\n\n";
  const std::string started =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"yar\"}}\n\n";
  const struct {
    const char* provider;
    const char* contentType;
    std::string body;
    const char* kind;
    const char* message;
  } cases[] = {
      {"anthropic", "text/event-stream", overloaded, "yanıtta hata (overloaded_error)",
       "Overloaded"},
      // Mid-stream, after part of an answer.
      {"anthropic", "text/event-stream", started + overloaded, "yanıtta hata (overloaded_error)",
       "Overloaded"},
      {"anthropic", "text/event-stream", "event: error\ndata: sunucu meşgul\n\n", "yanıtta hata",
       "sunucu meşgul"},
      {"openai", "text/event-stream",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
       "data: {\"error\":{\"message\":\"upstream failed\",\"code\":502}}\n\ndata: [DONE]\n\n",
       "yanıtta hata (502)", "upstream failed"},
      {"openai", "text/event-stream", "data: {\"error\":\"kota\"}\n\n", "yanıtta hata", "kota"},
      {"openai", "application/json", "[1,2]", "yanıtı bir JSON nesnesi değil", "[1,2]"},
      {"openai", "application/json", "null", "yanıtı bir JSON nesnesi değil", "null"},
      {"openai", "application/json", R"({"error":{"message":"no","type":"invalid_request_error"}})",
       "yanıtta hata (invalid_request_error)", "no"},
      {"anthropic", "application/json", "\"metin\"", "yanıtı bir JSON nesnesi değil", "\"metin\""},
      {"anthropic", "application/json",
       R"({"type":"error","error":{"type":"api_error","message":"iç hata"}})",
       "yanıtta hata (api_error)", "iç hata"},
  };
  for (const auto& c : cases) {
    const ParsedReply r = readProviderReply(c.provider, c.contentType, c.body);
    ASSERT_TRUE(r.error) << c.body;
    EXPECT_EQ(r.error->kind, c.kind) << c.body;
    EXPECT_EQ(r.error->message, c.message) << c.body;
  }
  // `error: null` beside an answer is no error.
  const ParsedReply fine =
      readProviderReply("openai", "application/json",
                        R"({"error":null,"choices":[{"message":{"content":"tamam"}}]})");
  EXPECT_FALSE(fine.error);
  EXPECT_EQ(fine.text, "tamam");
}

// Some proxies put a byte-order mark before the reply; it is not part of the document.
TEST(ProviderWire, AByteOrderMarkBeforeTheReplyIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(readProviderReply("openai", "application/json",
                              bom + R"({"choices":[{"message":{"content":"tamam"}}]})")
                .text,
            "tamam");
  EXPECT_EQ(readProviderReply("anthropic", "application/json",
                              bom + R"({"content":[{"type":"text","text":"ok"}]})")
                .text,
            "ok");
  EXPECT_EQ(readProviderReply("openai", "text/event-stream",
                              bom + "data: {\"choices\":[{\"delta\":{\"content\":\"s\"}}]}\n\n")
                .text,
            "s");
  // Only one mark, and only at the start.
  EXPECT_THROW(readProviderReply("openai", "application/json", bom + bom + "{}"),
               std::runtime_error);
}

// A reply may write any number as a token count: beyond what a JSON number holds exactly the
// counts stop there, and adding them up never overflows.
TEST(ProviderWire, HugeTokenCountsStopAtTheLargestExactInteger) {
  constexpr std::int64_t kMax = (std::int64_t{1} << 53) - 1;
  const std::string start =
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9e18,"
      "\"output_tokens\":1e300,\"cache_read_input_tokens\":12}}}\n\n";
  ParsedReply a = parseAnthropicSse(start + start);
  EXPECT_EQ(a.usage.freshInput, kMax);
  EXPECT_EQ(a.usage.output, kMax);
  EXPECT_EQ(a.usage.cached, 24);
  ParsedReply o = parseOpenAiJson(
      R"({"usage":{"prompt_tokens":1e300,"completion_tokens":-5,"prompt_tokens_details":{"cached_tokens":3}}})");
  EXPECT_EQ(o.usage.freshInput, kMax - 3);
  EXPECT_EQ(o.usage.output, 0);
}

}  // namespace
}  // namespace vm::api
