// Traces of the sub-agents an agy turn opened, read from brain fixtures: token estimate, tools,
// the time filter that keeps other turns' sub-agents out, order and the cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "common/text/json.h"
#include "runner/agents/specialists.h"
#include "support/temp_dir.h"

namespace vm::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::test::TempDir;

Json step(const std::string& source, const std::string& type, const std::string& content,
          const std::string& at, Json calls = nullptr) {
  Json s = {{"source", source}, {"type", type}, {"content", content}, {"created_at", at}};
  if (!calls.is_null()) s["tool_calls"] = std::move(calls);
  return s;
}

TEST(SpecialistTraces, TokensStepsAndTools) {
  // Three planning steps of 40 characters each ("content" 38 + no tool calls "[]" 2).
  std::string lines;
  for (int i = 0; i < 3; ++i) {
    Json s = {{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"content", std::string(38, 'a')}};
    lines += vm::json::dump(s) + "\n";
  }
  const Json trace = traceFromTranscript(lines);
  EXPECT_EQ(trace["tokens"], 60);
  EXPECT_EQ(trace["steps"], 3);
  EXPECT_EQ(trace["state"], "done");
  EXPECT_EQ(trace["startedAt"], nullptr);
  EXPECT_EQ(trace["tokensEstimated"], true);

  const Json calls = Json::array(
      {{{"name", "run_command"}, {"args", {{"CommandLine", std::string(130, 'c')}}}},
       {{"name", "call_mcp_tool"}, {"args", {{"ToolName", "gorev_ekle"}, {"CommandLine", "x"}}}},
       {{"name", "view_file"}, {"args", {{"DirectoryPath", 3}, {"TargetFile", "/w/a.txt"}}}},
       {{"name", "finish"}},
       {{"args", {{"CommandLine", "adsız"}}}}});
  const std::string mixed =
      vm::json::dump(step("USER", "USER_INPUT", "görev", "2026-01-01T00:00:00Z")) + "\n\nbozuk\n" +
      vm::json::dump(step("MODEL", "PLANNER_RESPONSE", "plan", "2026-01-01T00:00:01Z", calls)) +
      "\n" + vm::json::dump(step("SYSTEM", "TOOL_RESULT", "çıktı", "2026-01-01T00:00:02Z"));
  const Json t = traceFromTranscript(mixed);
  EXPECT_EQ(t["steps"], 1);
  EXPECT_EQ(t["startedAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(t["endedAt"], "2026-01-01T00:00:02Z");
  const std::size_t context = 5 + 2;
  const std::size_t own = 4 + vm::json::dump(calls).size();
  EXPECT_EQ(t["tokens"], (context + own + 3) / 4);
  EXPECT_EQ(t["tools"], Json::parse(R"([{"name":"run_command","detail":")" + std::string(120, 'c') +
                                    R"(","at":"2026-01-01T00:00:01Z"},
               {"name":"call_mcp_tool","detail":"gorev_ekle","at":"2026-01-01T00:00:01Z"},
               {"name":"view_file","detail":"/w/a.txt","at":"2026-01-01T00:00:01Z"},
               {"name":"finish","detail":null,"at":"2026-01-01T00:00:01Z"}])"));
  EXPECT_EQ(traceFromTranscript("")["state"], "unknown");
}

class Brain : public ::testing::Test {
 protected:
  // A sub-agent's metadata in conversation `parent`, modified `age` before `now_`.
  void subagent(const std::string& parent, const std::string& file, const Json& meta,
                std::chrono::seconds age) {
    const std::string rel =
        "g/antigravity-cli/brain/" + parent + "/.system_generated/subagents/" + file;
    dir_.write(rel, vm::json::dump(meta));
    const auto when = now_ - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    timespec times[2] = {{ns.count() / 1000000000, ns.count() % 1000000000},
                         {ns.count() / 1000000000, ns.count() % 1000000000}};
    ::utimensat(AT_FDCWD, (dir_ / rel).c_str(), times, 0);
  }
  void transcript(const std::string& conversation, const std::string& at) {
    dir_.write(
        "g/antigravity-cli/brain/" + conversation + "/.system_generated/logs/transcript_full.jsonl",
        vm::json::dump(step("MODEL", "PLANNER_RESPONSE", "x", at)) + "\n");
  }
  std::vector<Json> collect() {
    return collectSpecialists((dir_ / "g").string(), now_ - 2s);  // the turn's start lead
  }

  TempDir dir_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(Brain, TimeFilterFieldsAndOrder) {
  const Json descriptor = {{"typeName", "kod-inceleyici"}, {"role", "inceleme"}};
  subagent("ana", "c2.json", {{"conversationId", "c2"}, {"subagentDescriptor", descriptor}}, 1s);
  transcript("c2", "2026-01-02T00:00:00Z");
  subagent("ana", "c1.json", {{"subagentDescriptor", {{"typeName", "test"}}}}, 0s);
  transcript("c1", "2026-01-01T00:00:00Z");
  subagent("ana", "eski.json", {{"conversationId", "c3"}}, 3s);  // another turn's
  transcript("c3", "2025-01-01T00:00:00Z");
  subagent("ana", "bozuk.json", Json("yarım"), 0s);
  dir_.write("g/antigravity-cli/brain/ana/.system_generated/subagents/yarim.json", "{\"a\":");
  subagent("ana", "kacak.json", {{"conversationId", "../../../../etc"}}, 0s);
  subagent("ana", "notjson.txt", Json::object(), 0s);
  ::mkfifo((dir_ / "g/antigravity-cli/brain/ana/.system_generated/subagents/boru.json").c_str(),
           0600);

  const auto traces = collect();
  ASSERT_EQ(traces.size(), 4u);
  // Without a transcript (the string "yarım" is metadata without members; a conversation id
  // that is no plain name is not followed) the trace is unknown and sorts first.
  std::set<std::string> unknown;
  for (int i : {0, 1}) {
    EXPECT_EQ(traces[i]["card"], "bilinmiyor");
    EXPECT_EQ(traces[i]["startedAt"], nullptr);
    EXPECT_EQ(traces[i]["state"], "unknown");
    unknown.insert(traces[i]["conversationId"].get<std::string>());
  }
  EXPECT_EQ(unknown, (std::set<std::string>{"bozuk", "../../../../etc"}));
  EXPECT_EQ(vm::json::dump(traces[2]),
            R"({"card":"test","role":"","cli":"agy","conversationId":"c1",)"
            R"("startedAt":"2026-01-01T00:00:00Z","endedAt":"2026-01-01T00:00:00Z",)"
            R"("state":"done","steps":1,"tools":[],"tokens":1,"tokensEstimated":true})");
  EXPECT_EQ(traces[3]["card"], "kod-inceleyici");
  EXPECT_EQ(traces[3]["role"], "inceleme");
  EXPECT_EQ(traces[3]["startedAt"], "2026-01-02T00:00:00Z");
}

TEST_F(Brain, MissingBrainAndTheCap) {
  EXPECT_TRUE(collect().empty());
  for (int i = 0; i < 205; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "c%03d", 204 - i);
    subagent("ana", std::string(id) + ".json", Json::object(), 0s);
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", (204 - i) / 60, (204 - i) % 60);
    transcript(id, at);
  }
  const auto traces = collect();
  ASSERT_EQ(traces.size(), 200u);
  EXPECT_EQ(traces.front()["conversationId"], "c000");
  EXPECT_EQ(traces.back()["conversationId"], "c199");
}

}  // namespace
}  // namespace vm::agents
