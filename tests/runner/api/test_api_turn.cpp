#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "common/async/owned_threads.h"
#include "runner/api/api_turn.h"
#include "runner/api/provider_wire.h"
#include "runner/base/log.h"
#include "runner/rules/rules.h"
#include "support/loopback_http.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace vm::api {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttp;
using testing::LoopbackRequest;

constexpr const char* kKey = "sk-SECRET-KEY-1234";
constexpr const char* kToken = "OFFICE-TOKEN-5678";

std::string sse(const std::vector<Json>& events) {
  std::string body;
  for (const Json& e : events) {
    body += "event: " + e.value("type", "") + "\ndata: " + json::dump(e) + "\n\n";
  }
  return LoopbackHttp::reply(200, body, "Content-Type: text/event-stream\r\n");
}

// An Anthropic stream: optional thinking, text, then tool calls {id, name, input JSON text}
// whose input arrives in two pieces.
std::string anthropicReply(const std::string& id, const std::string& thinking,
                           const std::string& text,
                           const std::vector<std::array<std::string, 3>>& calls,
                           int inputTokens = 10, int outputTokens = 5) {
  std::vector<Json> events;
  events.push_back({{"type", "message_start"},
                    {"message", {{"id", id}, {"usage", {{"input_tokens", inputTokens}}}}}});
  int index = 0;
  if (!thinking.empty()) {
    events.push_back({{"type", "content_block_start"},
                      {"index", index},
                      {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
    events.push_back({{"type", "content_block_delta"},
                      {"index", index++},
                      {"delta", {{"type", "thinking_delta"}, {"thinking", thinking}}}});
  }
  if (!text.empty()) {
    events.push_back({{"type", "content_block_start"},
                      {"index", index},
                      {"content_block", {{"type", "text"}, {"text", ""}}}});
    events.push_back({{"type", "content_block_delta"},
                      {"index", index++},
                      {"delta", {{"type", "text_delta"}, {"text", text}}}});
  }
  for (const auto& [callId, name, input] : calls) {
    events.push_back(
        {{"type", "content_block_start"},
         {"index", index},
         {"content_block",
          {{"type", "tool_use"}, {"id", callId}, {"name", name}, {"input", Json::object()}}}});
    const std::size_t half = input.size() / 2;
    for (const std::string& piece : {input.substr(0, half), input.substr(half)}) {
      events.push_back({{"type", "content_block_delta"},
                        {"index", index},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    }
    ++index;
  }
  events.push_back({{"type", "message_delta"}, {"usage", {{"output_tokens", outputTokens}}}});
  events.push_back({{"type", "message_stop"}});
  return sse(events);
}

// Answers provider requests from the latest script, one reply per request (the last one repeats).
class FakeScriptedProvider {
 public:
  FakeScriptedProvider()
      : server_([this](const LoopbackRequest&) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          if (script_.empty()) return LoopbackHttp::reply(500, "no script");
          const std::size_t n = served_++;
          return script_[std::min(n, script_.size() - 1)];
        }) {}
  void script(std::vector<std::optional<std::string>> replies) {
    std::lock_guard lock(mutex_);
    script_ = std::move(replies);
    served_ = 0;
  }
  std::vector<LoopbackRequest> requests() const { return server_.requests(); }
  Json body(std::size_t i) const { return Json::parse(requests().at(i).body); }
  std::string url() const { return server_.url(); }
  LoopbackHttp& server() { return server_; }

 private:
  std::mutex mutex_;
  std::vector<std::optional<std::string>> script_;
  std::size_t served_ = 0;
  LoopbackHttp server_;
};

// The office's tool endpoint with one tool, `gorev`, and `read_file` offered twice.
class FakeOfficeTools {
 public:
  std::function<void()> onCall;  // runs before a tools/call is answered
  bool hangList = false;

  FakeOfficeTools()
      : server_([this](const LoopbackRequest& req) -> std::optional<std::string> {
          const Json m = Json::parse(req.body);
          const std::string method = m.value("method", "");
          const Json id = m.contains("id") ? m["id"] : Json();
          auto answer = [&](const Json& result) {
            return LoopbackHttp::reply(
                200, json::dump({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}),
                "Content-Type: application/json\r\nMcp-Session-Id: oturum-9\r\n");
          };
          if (method == "initialize") return answer(Json::object());
          if (method == "notifications/initialized") return LoopbackHttp::reply(202, "");
          if (method == "tools/list") {
            if (hangList) return std::nullopt;
            return answer({{"tools",
                            {{{"name", "gorev"},
                              {"description", "Ofis görevi"},
                              {"inputSchema", {{"type", "object"}}}},
                             {{"name", "gorev"}},
                             {{"name", "read_file"}, {"description", std::string(1200, 'd')}}}}});
          }
          if (onCall) onCall();
          return answer(
              {{"content",
                {{{"type", "text"}, {"text", "ofis: " + json::dump(m["params"]["arguments"])}}}}});
        }) {}
  std::string url() const { return server_.url("/mcp"); }
  std::vector<LoopbackRequest> requests() const { return server_.requests(); }

 private:
  LoopbackHttp server_;
};

class ApiTurn : public ::testing::Test {
 protected:
  ApiTurn() {
    options_.workRoot = (dir_ / "work").string();
    options_.level = safety::DeviceLevel::Read;
    options_.hosts = *hostsUnder(provider_.url());
    keys_ = Json::array({{{"id", "k1"},
                          {"provider", "anthropic"},
                          {"label", "a"},
                          {"fields", {{"apiKey", kKey}}},
                          {"check", {{"status", "ok"}}}},
                         {{"id", "k2"},
                          {"provider", "openai"},
                          {"label", "o"},
                          {"fields", {{"apiKey", kKey}}},
                          {"check", nullptr}}});
    options_.readKeys = [this] { return keys_; };
    options_.office = [](const http::Request& req, const CancelSignal& abort) {
      http::Request shorter = req;
      shorter.timeoutMs = 500;
      return http::request(shorter, &abort);
    };
    fs::create_directories(dir_ / "work" / "ajan");
    dir_.write("work/ajan/notlar.txt", "merhaba dünya");
    log::setSink([this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      logs_ += line;
    });
  }
  ~ApiTurn() override { log::setSink({}); }

  Json body(const std::string& model = "anthropic/claude-test") const {
    return {{"runId", "r1"},
            {"agentId", "ajan"},
            {"cli", "api"},
            {"kind", "work"},
            {"prompt", "Oku"},
            {"model", model},
            {"conversationId", "konu-1"},
            {"timeoutSec", 60}};
  }
  Json officeBody(const std::string& model = "anthropic/claude-test") const {
    Json b = body(model);
    b["mcpUrl"] = office_.url();
    b["mcpToken"] = kToken;
    return b;
  }

  std::vector<Json> run(const Json& turnBody) {
    std::vector<Json> events;
    ApiTurnControl control;
    control.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    runApiTurnBlocking(
        office::readRunBody(turnBody), [&](const Json& e) { events.push_back(e); }, control,
        options_);
    checkOneTerminal(events);
    return events;
  }

  static void checkOneTerminal(const std::vector<Json>& events) {
    ASSERT_FALSE(events.empty());
    int terminal = 0;
    for (const Json& e : events) terminal += e["type"] == "exit" || e["type"] == "error";
    EXPECT_EQ(terminal, 1);
    const Json& last = events.back();
    EXPECT_TRUE(last["type"] == "exit" || last["type"] == "error") << last;
  }

  fs::path session() const { return dir_ / "work" / ".api-oturum" / "konu-1.json"; }

  // Nothing the turn produced carries the key or the office token.
  void expectNoSecrets(const std::vector<Json>& events) {
    std::string all;
    for (const Json& e : events) all += json::dump(e);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) all += dir_.read(fs::relative(entry.path(), dir_.path()));
    }
    std::lock_guard lock(logMutex_);
    all += logs_;
    EXPECT_EQ(all.find(kKey), std::string::npos);
    EXPECT_EQ(all.find(kToken), std::string::npos);
  }

  test::TempDir dir_;
  FakeScriptedProvider provider_;
  FakeOfficeTools office_;
  ApiTurnOptions options_;
  Json keys_;
  std::mutex logMutex_;
  std::string logs_;
};

Json out(const std::string& line) { return {{"type", "stdout"}, {"text", line + "\n"}}; }

TEST_F(ApiTurn, FullRoundTripWithLocalAndOfficeTools) {
  provider_.script({anthropicReply("msg_1", "düşünce", "Bakıyorum",
                                   {{"tu_1", "read_file", R"({"path":"notlar.txt"})"},
                                    {"tu_2", "gorev", R"({"a":1})"}},
                                   100, 20),
                    anthropicReply("msg_2", "", "Bitti", {}, 30, 7)});
  const std::vector<Json> events = run(officeBody());
  const std::string cwd = (dir_ / "work" / "ajan").string();
  const std::vector<Json> expected = {
      out(R"({"type":"system","subtype":"init","session_id":"konu-1","cwd":")" + cwd +
          R"(","tools":["mcp__office__gorev","mcp__office__read_file","list_dir","grep"],"permissionMode":"read"})"),
      out(R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"thinking","thinking":"düşünce"},)"
          R"({"type":"text","text":"Bakıyorum"},{"type":"tool_use","id":"tu_1","name":"mcp__office__read_file","input":{"path":"notlar.txt"}},)"
          R"({"type":"tool_use","id":"tu_2","name":"mcp__office__gorev","input":{"a":1}}],"usage":{"input_tokens":100,"cache_read_input_tokens":0,"output_tokens":20}}})"),
      out(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"ofis: {\"path\":\"notlar.txt\"}"}]}})"),
      out(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_2","content":"ofis: {\"a\":1}"}]}})"),
      out(R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"Bitti"}],"usage":{"input_tokens":30,"cache_read_input_tokens":0,"output_tokens":7}}})"),
      out(R"({"type":"result","subtype":"success","is_error":false,"result":"Bitti","session_id":"konu-1","usage":{"input_tokens":130,"output_tokens":27,"cache_read_input_tokens":0}})"),
      Json{{"type", "exit"}, {"exitCode", 0}},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(events[i], expected[i]) << i;
}

TEST_F(ApiTurn, LocalToolsConversationFileAndSecondTurn) {
  office_.onCall = nullptr;
  provider_.script({anthropicReply("msg_1", "", "",
                                   {{"tu_1", "read_file", R"({"path":"notlar.txt"})"},
                                    {"tu_2", "gorev", R"({"a":1})"}}),
                    anthropicReply("msg_2", "", "Bitti", {})});
  Json b = officeBody();
  b["prompt"] = std::string("Sabit kısım") + kContextCacheBoundary + "Oku";
  b["hooks"] = {{"profile", "standard"}};
  // Without the office, read_file is the local one.
  b.erase("mcpUrl");
  std::vector<Json> events = run(b);
  EXPECT_EQ(events.back(), (Json{{"type", "exit"}, {"exitCode", 0}}));
  EXPECT_EQ(
      events[2],
      out(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_1","content":"merhaba dünya"}]}})"));
  EXPECT_EQ(
      events[3],
      out(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_2","content":"bilinmeyen araç: gorev"}]}})"));
  const std::string stored = dir_.read("work/.api-oturum/konu-1.json");
  EXPECT_EQ(
      stored,
      R"([{"role":"user","content":"Sabit kısım<!-- velmoran:context-dynamic -->Oku"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"tu_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"notlar.txt\"}"}},)"
      R"({"id":"tu_2","type":"function","function":{"name":"gorev","arguments":"{\"a\":1}"}}]},)"
      R"({"role":"tool","tool_call_id":"tu_1","content":"merhaba dünya"},)"
      R"({"role":"tool","tool_call_id":"tu_2","content":"bilinmeyen araç: gorev"},)"
      R"({"role":"assistant","content":"Bitti"}])");
  EXPECT_EQ(test::modeOf(session()), 0600u);
  const Json second = provider_.body(1);
  EXPECT_EQ(second["system"],
            Json::parse(
                R"([{"type":"text","text":"Sabit kısım","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(second["messages"][2]["content"][0]["tool_use_id"], "tu_1");
  EXPECT_EQ(second["tools"].back()["cache_control"], (Json{{"type", "ephemeral"}}));
  const auto first = provider_.requests()[0];
  EXPECT_EQ(first.target, "/anthropic/v1/messages");
  EXPECT_NE(first.headers.find(std::string("x-api-key: ") + kKey), std::string::npos);

  // The next turn of the conversation sends the stored messages before its prompt.
  provider_.script({anthropicReply("msg_3", "", "Tekrar", {})});
  b["prompt"] = "Devam";
  events = run(b);
  const Json third = provider_.body(2);
  ASSERT_EQ(third["messages"].size(), 5u);
  EXPECT_EQ(third["messages"][4], (Json{{"role", "user"}, {"content", "Devam"}}));
  expectNoSecrets(events);
  EXPECT_EQ(office_.requests().size(), 0u);
}

TEST_F(ApiTurn, ChatCompletionsWithToolCallsAndBadCalls) {
  const std::string first = json::dump(
      {{"id", "cc1"},
       {"choices",
        {{{"message",
           {{"content", "Deniyorum"},
            {"tool_calls",
             {{{"id", "c1"}, {"function", {{"name", "read_file"}, {"arguments", "{bozuk"}}}},
              {{"id", "c2"}, {"function", {{"name", "write_file"}, {"arguments", "{}"}}}},
              {{"id", "c3"}, {"function", {{"name", "gorev"}, {"arguments", R"({"b":2})"}}}},
              {{"id", "c4"}, {"function", {{"name", "yok_boyle"}, {"arguments", "{}"}}}}}}}}}}},
       {"usage",
        {{"prompt_tokens", 1000},
         {"completion_tokens", 9},
         {"prompt_tokens_details", {{"cached_tokens", 800}}}}}});
  provider_.script({LoopbackHttp::reply(200, first, "Content-Type: application/json\r\n"),
                    LoopbackHttp::reply(200, R"({"choices":[{"message":{"content":"Tamam"}}]})",
                                        "Content-Type: application/json\r\n")});
  const std::vector<Json> events = run(officeBody("openai/gpt-test"));
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(
      events[1]["text"].get<std::string>().find(
          R"("usage":{"input_tokens":200,"cache_read_input_tokens":800,"output_tokens":9})") !=
          std::string::npos,
      true);
  const Json second = provider_.body(1);
  EXPECT_EQ(provider_.requests()[0].target, "/openai/v1/chat/completions");
  EXPECT_EQ(second["model"], "gpt-test");
  EXPECT_EQ(second["tool_choice"], "auto");
  EXPECT_EQ(second["tools"].size(), 4u);  // gorev, read_file (office), list_dir, grep
  EXPECT_EQ(second["tools"][1]["function"]["description"].get<std::string>().size(), 1000u);
  const Json& messages = second["messages"];
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], (Json{{"role", "user"}, {"content", "Oku"}}));
  EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], "{bozuk");
  // read_file is the office's here: the broken arguments reach it as an empty object.
  EXPECT_EQ(messages[2], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ofis: {}"}}));
  EXPECT_EQ(messages[3]["content"], "bilinmeyen araç: write_file");
  EXPECT_EQ(messages[4]["content"], R"(ofis: {"b":2})");
  EXPECT_EQ(messages[5]["content"], "bilinmeyen araç: yok_boyle");
  EXPECT_EQ(events[7]["text"].get<std::string>().find(R"("result":"Tamam")") != std::string::npos,
            true);
  // The session id of the office went with every later message.
  const auto calls = office_.requests();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_NE(calls[4].headers.find("mcp-session-id: oturum-9"), std::string::npos);
  expectNoSecrets(events);
}

TEST_F(ApiTurn, BrokenArgumentsOfALocalToolAnswerWithTheToolsText) {
  provider_.script(
      {LoopbackHttp::reply(
           200, json::dump(
                    {{"choices",
                      {{{"message",
                         {{"content", nullptr},
                          {"tool_calls",
                           {{{"id", "c1"},
                             {"function", {{"name", "read_file"}, {"arguments", "[1"}}}}}}}}}}}})),
       LoopbackHttp::reply(200, R"({"choices":[{"message":{"content":""}}]})")});
  const std::vector<Json> events = run(body("openai/gpt-test"));
  EXPECT_EQ(provider_.body(1)["messages"][2]["content"], "HATA: yol gerekli");
  EXPECT_EQ(
      events[events.size() - 2],
      out(R"({"type":"result","subtype":"success","is_error":false,"result":"","session_id":"konu-1","usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0}})"));
}

TEST_F(ApiTurn, HttpFailuresEndWithExitOneAndLeaveTheConversation) {
  dir_.write("work/.api-oturum/konu-1.json", "[]");
  struct Case {
    int status;
    std::string headers;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {429, "Retry-After: 1.2\r\n", "status 429 Too Many Requests retry-after: 2s"},
      {429, "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n",
       "status 429 Too Many Requests retry-after: 0s"},
      {429, "Retry-After: yakında\r\n", "status 429 Too Many Requests"},
      {403, "", "Invalid API key"},
      {401, "", "Invalid API key"},
      {500, "", "status 500"},
  };
  for (const Case& c : cases) {
    provider_.script({LoopbackHttp::reply(c.status, std::string(600, 'e'), c.headers)});
    const std::vector<Json> events = run(body("openai/gpt-test"));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1],
              (Json{{"type", "stderr"},
                    {"text", "openai " + c.kind + ": " + std::string(500, 'e') + "\n"}}));
    EXPECT_EQ(
        events[2],
        out(R"({"type":"result","subtype":"error","is_error":true,"result":"openai )" + c.kind +
            R"(","session_id":"konu-1","usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0}})"));
    EXPECT_EQ(events[3], (Json{{"type", "exit"}, {"exitCode", 1}}));
    EXPECT_EQ(dir_.read("work/.api-oturum/konu-1.json"), "[]");
  }
}

// Providers echo a refused key; tools and replies may carry the key or the office token. None of
// it leaves the turn: not in an event, the conversation file or the log, and not as a piece left
// by a cut.
TEST_F(ApiTurn, NeitherTheKeyNorTheOfficeTokenLeavesTheTurn) {
  const std::string admin = "sk-ADMIN-KEY-4321";
  keys_[0]["fields"]["adminKey"] = admin;
  // The key straddles the 500-character cut of the provider's text.
  const std::string refused = std::string(490, '.') + kKey + " " + admin + " " + kToken;
  provider_.script({LoopbackHttp::reply(401, refused)});
  std::vector<Json> events = run(officeBody());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["text"],
            "anthropic Invalid API key: " + std::string(490, '.') + "*** *** **\n");
  EXPECT_EQ(events[3], (Json{{"type", "exit"}, {"exitCode", 1}}));
  expectNoSecrets(events);

  // An office tool echoing the token, a local file holding both, and replies quoting them.
  dir_.write("work/ajan/gizli.txt", std::string("anahtar=") + kKey + " jeton=" + kToken);
  const std::string quoted = std::string("Anahtar ") + kKey + ", jeton \"" + kToken + "\"";
  provider_.script(
      {anthropicReply("m1", quoted, quoted,
                      {{"t1", "gorev", std::string(R"({"jeton":")") + kToken + "\"}"}}),
       anthropicReply("m2", "", "", {{"t2", "grep", R"({"pattern":"anahtar"})"}}),
       anthropicReply("m3", "", quoted, {})});
  events = run(officeBody());
  EXPECT_EQ(events.back(), (Json{{"type", "exit"}, {"exitCode", 0}}));
  const std::string stored = dir_.read("work/.api-oturum/konu-1.json");
  EXPECT_NE(stored.find("Anahtar ***, jeton \\\"***\\\""), std::string::npos) << stored;
  // The model sees the tool results masked too.
  EXPECT_EQ(provider_.body(2)["messages"][2]["content"][0]["content"], R"(ofis: {"jeton":"***"})");
  const std::string found = provider_.body(3)["messages"][4]["content"][0]["content"];
  EXPECT_NE(found.find("anahtar=*** jeton=***"), std::string::npos) << found;
  fs::remove(dir_ / "work" / "ajan" / "gizli.txt");
  expectNoSecrets(events);
}

// A 200 whose stream or document carries an error is no answer: the turn ends as a failure and
// the conversation stays as it was (a null reply saved there would be refused next time).
TEST_F(ApiTurn, AReplyThatCarriesAnErrorEndsAsAFailure) {
  const std::string kept =
      R"([{"role":"user","content":"eski"},{"role":"assistant","content":"x"}])";
  dir_.write("work/.api-oturum/konu-1.json", kept);
  keys_[1]["check"] = {{"status", "ok"}};
  const struct {
    std::string model;
    std::string reply;
    std::string stderrText;
    std::string result;
  } cases[] = {
      {"anthropic/claude-test",
       LoopbackHttp::reply(200,
                           "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
                           "\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
                           "Content-Type: text/event-stream\r\n"),
       "anthropic yanıtta hata (overloaded_error): Overloaded\n",
       "anthropic yanıtta hata (overloaded_error)"},
      {"openai/gpt-test",
       LoopbackHttp::reply(200,
                           "data: {\"error\":{\"message\":\"Rate limit for " + std::string(kKey) +
                               "\",\"type\":\"rate_limit\"}}\n\ndata: [DONE]\n\n",
                           "Content-Type: text/event-stream\r\n"),
       "openai yanıtta hata (rate_limit): Rate limit for ***\n",
       "openai yanıtta hata (rate_limit)"},
      {"openai/gpt-test", LoopbackHttp::reply(200, "[1,2]", "Content-Type: application/json\r\n"),
       "openai yanıtı bir JSON nesnesi değil: [1,2]\n", "openai yanıtı bir JSON nesnesi değil"},
  };
  for (const auto& c : cases) {
    provider_.script({c.reply});
    const std::vector<Json> events = run(body(c.model));
    ASSERT_EQ(events.size(), 4u) << c.model;
    EXPECT_EQ(events[1], (Json{{"type", "stderr"}, {"text", c.stderrText}}));
    EXPECT_EQ(
        events[2],
        out(R"({"type":"result","subtype":"error","is_error":true,"result":")" + c.result +
            R"(","session_id":"konu-1","usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0}})"));
    EXPECT_EQ(events[3], (Json{{"type", "exit"}, {"exitCode", 1}}));
    EXPECT_EQ(dir_.read("work/.api-oturum/konu-1.json"), kept);
    expectNoSecrets(events);
  }
}

TEST_F(ApiTurn, EarlyEnds) {
  auto only = [&](const Json& b, const std::string& text) {
    const std::vector<Json> events = run(b);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"type", "stderr"}, {"text", text}}));
    EXPECT_EQ(events[1], (Json{{"type", "exit"}, {"exitCode", 1}}));
  };
  only(body("nope/x"), "geçersiz API modeli: nope/x");
  only(body("google/gemini"), "Bu düğümde google anahtarı yok (Yapay zekâ → API anahtarları).");
  keys_.push_back({{"provider", "custom"}, {"fields", Json::object()}});
  only(body("custom/m"), "custom için adres yok");
  keys_ = Json::array({{{"provider", "openai"}, {"check", {{"status", "invalid"}}}}});
  only(body("openai/m"), "Bu düğümde openai anahtarı yok (Yapay zekâ → API anahtarları).");
  // An admin key alone passes its check but cannot serve a turn.
  keys_ = Json::array({{{"provider", "anthropic"},
                        {"fields", {{"adminKey", "sk-admin"}}},
                        {"check", {{"status", "ok"}}}}});
  only(body("anthropic/m"),
       "Bu düğümde API key taşıyan kullanılabilir anthropic anahtarı yok; yönetim anahtarıyla API "
       "turu çalışmaz (Yapay zekâ → API anahtarları).");
  options_.readKeys = []() -> Json { throw std::runtime_error("anahtar dosyası okunamadı"); };
  EXPECT_EQ(run(body()),
            (std::vector<Json>{
                {{"type", "error"}, {"message", "API turu düştü: anahtar dosyası okunamadı"}}}));
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(ApiTurn, DazavarBlocksAndWarnsLocalCalls) {
  auto hooks = rules::nodeRunHooksSchema().parse(Json::parse(R"({"rules":[
    {"id":"notlar-yok","name":"Notlar","event":"tool","action":"block",
     "conditions":[{"field":"file_path","operator":"contains","pattern":"notlar"}],
     "message":"notlar okunmaz"},
    {"id":"liste-uyar","name":"Liste","event":"tool","action":"warn",
     "conditions":[{"field":"tool","operator":"starts_with","pattern":"list_dir"}],
     "message":"liste dikkat"}]})"));
  ASSERT_TRUE(hooks.ok) << hooks.problem;
  provider_.script(
      {anthropicReply("m", "", "",
                      {{"t1", "read_file", R"({"path":"notlar.txt"})"}, {"t2", "list_dir", "{}"}}),
       anthropicReply("m2", "", "son", {})});
  Json b = body();
  b["hooks"] = hooks.value;
  const std::vector<Json> events = run(b);
  const Json messages = provider_.body(1)["messages"][2]["content"];
  EXPECT_EQ(messages[0]["content"], "ENGELLENDİ (Dazavar): [notlar-yok] notlar okunmaz");
  const std::string listed = messages[1]["content"];
  EXPECT_NE(listed.find("notlar.txt"), std::string::npos);
  EXPECT_NE(listed.find("\n\n[hookify-uyarı]\n- "), std::string::npos) << listed;
  int warnings = 0;
  for (const Json& e : events) {
    if (e["type"] == "stderr" && e["text"].get<std::string>().rfind("[hookify:uyarı] ", 0) == 0) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(PickKey, OkFirstThenAnythingButInvalid) {
  const Json keys = Json::parse(R"([
    {"id":"a","provider":"openai","check":{"status":"invalid"}},
    {"id":"b","provider":"openai","check":{"status":"blocked"}},
    {"id":"c","provider":"openai","check":{"status":"ok"}},
    {"id":"d","provider":"xai"}])");
  EXPECT_EQ(pickKey(keys, "openai")->at("id"), "c");
  EXPECT_EQ(pickKey(Json::array({keys[0], keys[1]}), "openai")->at("id"), "b");
  EXPECT_EQ(pickKey(keys, "xai")->at("id"), "d");
  EXPECT_EQ(pickKey(Json::array({keys[0]}), "openai"), std::nullopt);
}

// Keys that carry the field the requests need come first, whatever the checks of the others say.
TEST(PickKey, KeysThatCarryTheNeededFieldComeFirst) {
  const Json keys = Json::parse(R"([
    {"id":"admin","provider":"anthropic","fields":{"adminKey":"a"},"check":{"status":"ok"}},
    {"id":"blocked","provider":"anthropic","fields":{"apiKey":"b"},"check":{"status":"blocked"}},
    {"id":"both","provider":"anthropic","fields":{"apiKey":"c","adminKey":"d"},"check":{"status":"ok"}},
    {"id":"mgmt","provider":"xai","fields":{"managementKey":"m"},"check":{"status":"ok"}},
    {"id":"xkey","provider":"xai","fields":{"apiKey":""}},
    {"id":"local","provider":"ollama","check":{"status":"ok"}},
    {"id":"nobase","provider":"custom","fields":{"apiKey":"k"},"check":{"status":"ok"}},
    {"id":"base","provider":"custom","fields":{"baseUrl":"http://127.0.0.1:1"}}])");
  EXPECT_EQ(pickKey(keys, "anthropic")->at("id"), "both");
  EXPECT_EQ(pickKey(Json::array({keys[0], keys[1]}), "anthropic")->at("id"), "blocked");
  // None carries it: the turn learns so from the key it gets.
  EXPECT_EQ(pickKey(Json::array({keys[0]}), "anthropic")->at("id"), "admin");
  EXPECT_EQ(pickKey(keys, "xai")->at("id"), "mgmt");  // an empty apiKey is none
  EXPECT_EQ(pickKey(keys, "ollama")->at("id"), "local");
  EXPECT_EQ(pickKey(keys, "custom")->at("id"), "base");
}

TEST_F(ApiTurn, DecisionTurnSendsOneRequestWithoutTools) {
  provider_.script({anthropicReply("m", "", "", {{"t1", "read_file", "{}"}})});
  Json b = officeBody();
  b["kind"] = "decision";
  std::vector<Json> events = run(b);
  ASSERT_EQ(provider_.requests().size(), 1u);
  EXPECT_FALSE(provider_.body(0).contains("tools"));
  EXPECT_TRUE(office_.requests().empty());
  EXPECT_NE(events[0]["text"].get<std::string>().find(R"("tools":[])"), std::string::npos);
  EXPECT_EQ(
      events[2],
      out(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"bilinmeyen araç: read_file"}]}})"));
  EXPECT_NE(events[3]["text"].get<std::string>().find(R"("result":"Adım sınırına ulaşıldı.")"),
            std::string::npos);
}

TEST_F(ApiTurn, BadRepliesAndFilesEndWithOneTerminalEvent) {
  const std::string html =
      LoopbackHttp::reply(200, "<html>hata</html>", "Content-Type: text/html\r\n");
  const std::string truncated =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 5000\r\n"
      "Connection: close\r\n\r\nevent: message_start\ndata: {\"type\":\"message_start\"";
  const std::string huge = LoopbackHttp::reply(200, std::string(kMaxProviderReplyBytes + 1, ' '));
  dir_.write("work/.api-oturum/konu-1.json", R"([{"role":"user","content":"eski"}])");
  for (const std::string& reply : {html, truncated, huge}) {
    provider_.script({reply});
    const std::vector<Json> events = run(body());
    ASSERT_EQ(events.back()["type"], "error");
    EXPECT_EQ(events.back()["message"].get<std::string>().rfind("API turu düştü: ", 0), 0u)
        << events.back();
    EXPECT_EQ(dir_.read("work/.api-oturum/konu-1.json"), R"([{"role":"user","content":"eski"}])");
  }

  // A list that is not a list fails the turn and stays as it was.
  dir_.write("work/.api-oturum/konu-1.json", R"({"role":"user"})");
  provider_.script({anthropicReply("m", "", "ok", {})});
  std::vector<Json> events = run(body());
  EXPECT_EQ(events.back()["message"].get<std::string>().rfind("API turu düştü: konuşma dosyası", 0),
            0u);
  EXPECT_EQ(dir_.read("work/.api-oturum/konu-1.json"), R"({"role":"user"})");
  EXPECT_TRUE(provider_.requests().size() == 3u);

  // A corrupt file counts as an empty conversation and is replaced whole.
  dir_.write("work/.api-oturum/konu-1.json", "[{bozuk");
  events = run(body());
  EXPECT_EQ(events.back(), (Json{{"type", "exit"}, {"exitCode", 0}}));
  EXPECT_EQ(provider_.body(3)["messages"].size(), 1u);
  EXPECT_EQ(Json::parse(dir_.read("work/.api-oturum/konu-1.json")).size(), 2u);

  // A link is neither read nor written through.
  dir_.write("elsewhere.json", R"([{"role":"user","content":"başka dosya"}])");
  fs::remove(session());
  fs::create_symlink(dir_ / "elsewhere.json", session());
  events = run(body());
  EXPECT_EQ(events.back(), (Json{{"type", "exit"}, {"exitCode", 0}}));
  EXPECT_EQ(provider_.body(4)["messages"].size(), 1u);
  EXPECT_EQ(dir_.read("elsewhere.json"), R"([{"role":"user","content":"başka dosya"}])");
  EXPECT_FALSE(fs::is_symlink(session()));

  // A conversation cut to start with a reply is sent from its first user message.
  dir_.write(
      "work/.api-oturum/konu-1.json",
      R"([{"role":"assistant","content":"a"},{"role":"tool","tool_call_id":"x","content":"t"},)"
      R"({"role":"user","content":"u"},{"role":"assistant","content":"b"}])");
  events = run(body());
  EXPECT_EQ(provider_.body(5)["messages"][0], (Json{{"role", "user"}, {"content", "u"}}));
  EXPECT_EQ(provider_.body(5)["messages"].size(), 3u);
}

TEST_F(ApiTurn, AnOfficeThatNeverAnswersLeavesLocalTools) {
  office_.hangList = true;
  provider_.script({anthropicReply("m", "", "ok", {})});
  const std::vector<Json> events = run(officeBody());
  ASSERT_EQ(events[0]["type"], "stderr");
  EXPECT_EQ(events[0]["text"].get<std::string>().rfind("ofis araçları alınamadı: ", 0), 0u);
  EXPECT_NE(events[1]["text"].get<std::string>().find(R"("tools":["read_file","list_dir","grep"])"),
            std::string::npos);
  EXPECT_EQ(events.back(), (Json{{"type", "exit"}, {"exitCode", 0}}));
}

TEST(Sessions, FileNamesAndRetention) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  EXPECT_EQ(sessionFile(root, "../a/b.c-1"), dir.path() / ".api-oturum" / "abc-1.json");
  EXPECT_EQ(sessionFile(root, "/./"), dir.path() / ".api-oturum" / ".json");
  EXPECT_EQ(loadSession(root, ""), Json::array());
  Json messages = Json::array();
  for (int i = 0; i < 100; ++i) {
    if (i == 20 || i == 21) {
      messages.push_back(
          {{"role", "tool"}, {"tool_call_id", "t"}, {"content", std::string(4100, 'x')}});
    } else {
      messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
    }
  }
  messages[30] = {{"role", "tool"}, {"tool_call_id", "t"}, {"content", std::string(4100, 'x')}};
  saveSession(root, "k", messages);
  const Json stored = Json::parse(dir.read(".api-oturum/k.json"));
  ASSERT_EQ(stored.size(), 78u);  // the last 80 less the two leading tool results
  EXPECT_EQ(stored[0]["content"], "22");
  EXPECT_EQ(stored[8]["content"], std::string(4000, 'x') + "…");
  EXPECT_EQ(test::modeOf(dir / ".api-oturum/k.json"), 0600u);
}

// Heartbeats, the deadline and the office's cancel, through the scheduler and the io thread.
class ApiTurnTimers : public ApiTurn {
 protected:
  struct Outcome {
    std::vector<Json> events;
    bool done = false;
  };

  // Starts the turn and runs `during` on the test thread once `ready` is set.
  Outcome start(const Json& b, std::future<void> ready,
                const std::function<void(boost::asio::io_context&)>& during) {
    Outcome outcome;
    boost::asio::io_context io;
    OwnedThreads threads;
    auto scheduler = std::make_shared<testing::ManualScheduler>();
    scheduler_ = scheduler;
    boost::asio::post(io, [&] {
      startApiTurn(
          io, threads, scheduler, office::readRunBody(b),
          [&](const Json& e) { outcome.events.push_back(e); }, signal_, options_,
          [&] { outcome.done = true; });
    });
    std::thread runner([&] { io.run(); });
    ready.wait();
    during(io);
    runner.join();
    EXPECT_EQ(threads.joinFor(std::chrono::seconds(10)), 0u);
    EXPECT_TRUE(scheduler->allPending().empty());
    checkOneTerminal(outcome.events);
    return outcome;
  }

  void onIo(boost::asio::io_context& io, std::function<void()> fn) {
    std::promise<void> ran;
    boost::asio::post(io, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  CancelSignal signal_;
  std::shared_ptr<testing::ManualScheduler> scheduler_;
};

TEST_F(ApiTurnTimers, DeadlineDuringARequestAbortsIt) {
  provider_.script({std::nullopt});
  std::promise<void> ready;
  std::thread waiter([&] {
    provider_.server().waitForHangs(1);
    ready.set_value();
  });
  Outcome o = start(body(), ready.get_future(), [&](boost::asio::io_context& io) {
    onIo(io, [&] { scheduler_->fire(std::chrono::milliseconds(20000)); });
    onIo(io, [&] { scheduler_->fire(std::chrono::milliseconds(60000)); });
  });
  waiter.join();
  ASSERT_EQ(o.events.size(), 3u);
  EXPECT_EQ(o.events[0]["text"].get<std::string>().find(R"({"type":"system")"), 0u);
  EXPECT_EQ(o.events[1], (Json{{"type", "heartbeat"}}));
  EXPECT_EQ(o.events[2]["message"].get<std::string>().rfind("API turu düştü: ", 0), 0u);
  EXPECT_TRUE(o.done);
  EXPECT_FALSE(fs::exists(session()));
}

TEST_F(ApiTurnTimers, CancelDuringARequestEndsWithTheCancelText) {
  provider_.script({std::nullopt});
  std::promise<void> ready;
  std::thread waiter([&] {
    provider_.server().waitForHangs(1);
    ready.set_value();
  });
  Outcome o =
      start(body(), ready.get_future(), [&](boost::asio::io_context&) { signal_.cancel(); });
  waiter.join();
  EXPECT_EQ(o.events.back(), (Json{{"type", "error"}, {"message", "tur iptal edildi"}}));
  EXPECT_EQ(o.events.size(), 2u);
  EXPECT_FALSE(fs::exists(session()));
}

// The office's cancel lets a call to the office's tool endpoint go at once (its own time limit
// is minutes), so the turn's thread ends with the cancel.
TEST_F(ApiTurnTimers, CancelDuringAnOfficeToolCallLetsItGo) {
  options_.office = nullptr;  // the shared client, with the full time limit
  provider_.script({anthropicReply("m", "", "", {{"t1", "gorev", "{}"}})});
  std::promise<void> called;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The server's thread may still be waking from the wait when the test ends: it holds its own
  // handle on the release.
  office_.onCall = [&called, released] {
    called.set_value();
    released.wait();
  };
  Outcome o =
      start(officeBody(), called.get_future(), [&](boost::asio::io_context&) { signal_.cancel(); });
  release.set_value();
  EXPECT_EQ(o.events.back(), (Json{{"type", "error"}, {"message", "tur iptal edildi"}}));
  EXPECT_TRUE(o.done);
  EXPECT_EQ(provider_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(session()));
}

TEST_F(ApiTurnTimers, DeadlineDuringToolsEndsTheTurnAfterThem) {
  provider_.script({anthropicReply("m", "", "", {{"t1", "gorev", "{}"}, {"t2", "gorev", "{}"}}),
                    anthropicReply("never", "", "no", {})});
  std::promise<void> called;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  office_.onCall = [&called, &first, released] {
    if (!std::exchange(first, false)) return;
    called.set_value();
    released.wait();
  };
  Outcome o = start(officeBody(), called.get_future(), [&](boost::asio::io_context& io) {
    onIo(io, [&] { scheduler_->fire(std::chrono::milliseconds(60000)); });
    release.set_value();
  });
  ASSERT_EQ(provider_.requests().size(), 1u);
  const std::size_t n = o.events.size();
  ASSERT_GE(n, 4u);
  EXPECT_EQ(o.events[n - 3],
            (Json{{"type", "stderr"}, {"text", "\n[düğüm] süre doldu (60 sn)\n"}}));
  EXPECT_NE(o.events[n - 2]["text"].get<std::string>().find(
                R"("subtype":"success","is_error":false,"result":"")"),
            std::string::npos);
  EXPECT_EQ(o.events[n - 1], (Json{{"type", "exit"}, {"exitCode", 0}}));
  // Both calls ran although the deadline came during the first.
  EXPECT_EQ(Json::parse(dir_.read("work/.api-oturum/konu-1.json")).size(), 4u);
}

}  // namespace
}  // namespace vm::api
