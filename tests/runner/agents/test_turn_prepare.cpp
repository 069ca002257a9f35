// What the preparation writes and passes for each CLI, and what it leaves on the clean-up list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "runner/agents/fake_cli.h"
#include "runner/agents/turn_prepare.h"

namespace vm::agents {
namespace {

namespace fs = std::filesystem;
using vm::test::TempDir;

class TurnPrepare : public ::testing::Test {
 protected:
  TurnPrepare() {
    fs::create_directories(dir_ / "tmp");
    options_.workRoot = (dir_ / "work").string();
    options_.platform = vm::proc::Platform::linux;
    options_.userHome = (dir_ / "home").string();
    options_.execPath = "/opt/velmoran-node";
    options_.env = {{"PATH", "/usr/bin"}, {"KEEP", "1"}};
    options_.tempRoot = (dir_ / "tmp").string();
  }

  static RunBody body(const std::string& cli, Json extra = Json::object()) {
    Json b = {{"runId", "r"},
              {"agentId", "ajan"},
              {"cli", cli},
              {"prompt", "soru"},
              {"model", "m"},
              {"timeoutSec", 60},
              {"conversationId", nullptr}};
    for (auto& [key, value] : extra.items()) b[key] = value;
    return readRunBody(b);
  }

  PreparedTurn prepare(const std::string& cli, Json extra = Json::object()) {
    cleanup_.clear();
    return prepareTurn(cli, body(cli, std::move(extra)), "/w/ajan", options_, cleanup_);
  }

  static bool has(const std::vector<std::string>& args, const std::string& item) {
    return std::find(args.begin(), args.end(), item) != args.end();
  }

  TempDir dir_;
  PrepareOptions options_;
  std::vector<std::string> cleanup_;
};

// Without endpoint or hooks nothing is written; a half endpoint counts as none.
TEST_F(TurnPrepare, NothingWrittenWithoutEndpointOrHooks) {
  for (const Json& extra :
       {Json::object(), Json{{"mcpUrl", "http://o/m"}}, Json{{"mcpToken", "t"}}}) {
    for (const char* cli : {"claude", "codex", "pi"}) {
      const PreparedTurn turn = prepare(cli, extra);
      EXPECT_TRUE(cleanup_.empty()) << cli;
      EXPECT_EQ(turn.stdinText, "soru");
      EXPECT_EQ(turn.env, options_.env) << cli;
      EXPECT_FALSE(turn.gemini);
      EXPECT_FALSE(has(turn.args, "--mcp-config"));
      EXPECT_FALSE(has(turn.args, "--settings"));
      if (std::string(cli) == "claude") EXPECT_TRUE(has(turn.args, "--strict-mcp-config"));
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  // pi's shared session folder is named, never made by the node.
  const PreparedTurn pi = prepare("pi");
  EXPECT_TRUE(has(pi.args, options_.workRoot + "/.pi-oturum"));
  EXPECT_FALSE(fs::exists(options_.workRoot));
}

TEST_F(TurnPrepare, ClaudeEndpointFile) {
  const PreparedTurn turn = prepare(
      "claude", {{"mcpUrl", "http://127.0.0.1:1/mcp"}, {"mcpToken", "jeton"}, {"effort", "high"}});
  ASSERT_EQ(cleanup_.size(), 1u);
  const fs::path folder = cleanup_[0];
  EXPECT_TRUE(folder.filename().string().starts_with("velmoran-tur-"));
  EXPECT_EQ(vm::test::modeOf(folder), 0700u);
  EXPECT_EQ(vm::test::modeOf(folder / "mcp.json"), 0600u);
  EXPECT_EQ(vm::files::readFile(folder / "mcp.json"),
            claudeMcpConfig("http://127.0.0.1:1/mcp", "jeton"));
  auto it = std::find(turn.args.begin(), turn.args.end(), "--mcp-config");
  ASSERT_NE(it, turn.args.end());
  EXPECT_EQ(*(it + 1), (folder / "mcp.json").string());
  EXPECT_EQ(turn.env.at("MAX_THINKING_TOKENS"), "31999");
  EXPECT_EQ(turn.env.count("VELMORAN_OFFICE_MCP_TOKEN"), 0u);
  removeCleanupPaths(cleanup_);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(TurnPrepare, CodexEndpointAndListing) {
  PreparedTurn turn =
      prepare("codex", {{"mcpUrl", "http://o/m"}, {"mcpToken", "t"}, {"kind", "decision"}});
  EXPECT_EQ(turn.env.at("VELMORAN_OFFICE_MCP_TOKEN"), "t");
  EXPECT_TRUE(has(turn.args, "mcp_servers.office.url=\"http://o/m\""));
  EXPECT_TRUE(cleanup_.empty());
  turn = prepare("anything-else", {{"listModels", true}, {"hooks", Json::object()}});
  EXPECT_EQ(turn.args, (std::vector<std::string>{"debug", "models"}));
  EXPECT_FALSE(turn.stdinText);
  EXPECT_TRUE(cleanup_.empty());  // a listing gets no hook files
}

// What this node cannot guard or wire yet refuses at start instead of running half a turn.
TEST_F(TurnPrepare, AgyAndBridgedPiRefuse) {
  EXPECT_THROW(prepare("agy"), std::runtime_error);
  EXPECT_THROW(prepare("agy", {{"prompt", std::string(122881, 'x')}}), TurnSetupError);
  EXPECT_THROW(prepare("pi", {{"mcpUrl", "http://o/m"}, {"mcpToken", "t"}}), std::runtime_error);
  EXPECT_THROW(prepare("pi", {{"mcpUrl", "http://o/m"}, {"mcpToken", "t"}, {"timeoutSec", 9999}}),
               TurnSetupError);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// Rules cannot be wired without the program that runs them: the turn refuses, and the folder
// made so far is on the clean-up list.
TEST_F(TurnPrepare, HooksWithoutTheHookProgramRefuse) {
  options_.execPath.clear();
  EXPECT_THROW(
      prepare("claude", {{"mcpUrl", "http://o/m"}, {"mcpToken", "t"}, {"hooks", Json::object()}}),
      std::exception);
  ASSERT_EQ(cleanup_.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(cleanup_[0]) / "mcp.json"));
  removeCleanupPaths(cleanup_);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_THROW(prepare("codex", {{"hooks", Json::object()}}), std::exception);
  removeCleanupPaths(cleanup_);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace vm::agents
