// What the preparation writes and passes for each CLI, and what it leaves on the clean-up list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "common/sys/files.h"
#include "private_home.h"
#include "runner/agents/turn_prepare.h"
#include "support/fakes/agents/fake_cli.h"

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
      if (std::string(cli) == "claude") {
        EXPECT_TRUE(has(turn.args, "--strict-mcp-config"));
      }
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

// agy runs in its agent's overlay home: HOME points there, the endpoint file is on the clean-up
// list, an is_uzman turn writes its specialists and names the .gemini folder for the traces.
TEST_F(TurnPrepare, AgyOverlayTurn) {
  EXPECT_THROW(prepare("agy", {{"prompt", std::string(122881, 'x')}}), TurnSetupError);
  EXPECT_FALSE(fs::exists(options_.workRoot));  // refused before anything was written
  dir_.write("cards/test/t1.md", "---\nid: t1\nname: Test\ndepartment: test\nsource: yerel\n---\n" +
                                     std::string(60, 'g') + "\n");
  options_.cardsDir = (dir_ / "cards").string();
  const PreparedTurn turn = prepare("agy", {{"mcpUrl", "http://o/m"},
                                            {"mcpToken", "t"},
                                            {"agentProfile", "is_uzman"},
                                            {"specialists", {"test/t1"}},
                                            {"hooks", Json::object()}});
  const std::string home = options_.workRoot + "/.velmoran/agy-home/ajan";
  EXPECT_EQ(turn.env.at("HOME"), home);
  EXPECT_EQ(turn.env.at("KEEP"), "1");
  EXPECT_FALSE(turn.env.count("USERPROFILE"));
  EXPECT_FALSE(turn.stdinText);
  EXPECT_EQ(turn.gemini, home + "/.gemini");
  EXPECT_EQ(turn.args.back(), "-p=soru");
  EXPECT_EQ(cleanup_, (std::vector<std::string>{home + "/.gemini/config/mcp_config.json"}));
  for (const char* file :
       {"hooks.json", "office-hookify-pre.json", "agents/is_uzman.md", "agents/t1.md"}) {
    EXPECT_TRUE(fs::exists(home + "/.gemini/config/" + file)) << file;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  options_.platform = vm::proc::Platform::win32;
  const PreparedTurn plain = prepare("agy", {{"agentProfile", "is"}});
  EXPECT_EQ(plain.env.at("USERPROFILE"), home);
  EXPECT_FALSE(plain.gemini);
  EXPECT_TRUE(cleanup_.empty());
  EXPECT_FALSE(fs::exists(home + "/.gemini/config/mcp_config.json"));
}

// claude gets the loaded cards as its sub-agents; without a loadable card no --agents.
TEST_F(TurnPrepare, ClaudeSpecialists) {
  dir_.write("cards/test/t1.md", "---\nid: t1\nname: Test\ndepartment: test\nsource: yerel\n---\n" +
                                     std::string(60, 'g') + "\n");
  options_.cardsDir = (dir_ / "cards").string();
  auto agents = [&](Json extra) {
    const auto args = prepare("claude", std::move(extra)).args;
    auto it = std::find(args.begin(), args.end(), "--agents");
    return it == args.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(agents({{"agentProfile", "is_uzman"}, {"specialists", {"test/t1", "test/yok"}}})
                .rfind("{\"t1\":{\"description\":\"Test\",\"prompt\":", 0),
            0u);
  EXPECT_EQ(agents({{"agentProfile", "is"}, {"specialists", {"test/t1"}}}), "");
  EXPECT_EQ(agents({{"agentProfile", "is_uzman"}, {"specialists", {"test/yok"}}}), "");
}

// pi gets the bridge module in a private folder of the user's home, and the endpoint in its
// environment; a home below a folder that others can write to is refused.
TEST_F(TurnPrepare, PiBridge) {
  const Json office = {{"mcpUrl", "http://o/m"}, {"mcpToken", "t"}};
  EXPECT_THROW(prepare("pi", {{"mcpUrl", "http://o/m"}, {"mcpToken", "t"}, {"timeoutSec", 9999}}),
               TurnSetupError);
  fs::create_directories(options_.userHome);
  try {
    prepare("pi", office);  // the fixture's home is under the system's temporary folder
    FAIL() << "kabul edildi";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("başka kullanıcılara da yazılabilir"), std::string::npos);
  }
  EXPECT_TRUE(cleanup_.empty());

  const vm::test::PrivateHome home;
  options_.userHome = home.path().string();
  const PreparedTurn turn = prepare("pi", office);
  ASSERT_EQ(cleanup_.size(), 1u);
  const std::string bridge = cleanup_[0] + "/ofis-kopru.ts";
  EXPECT_EQ(fs::path(cleanup_[0]).parent_path(), home.path() / ".velmoran/pi-kopru");
  EXPECT_EQ(vm::test::modeOf(bridge), 0600u);
  EXPECT_EQ(turn.env.at("VELMORAN_OFFICE_MCP_URL"), "http://o/m");
  EXPECT_EQ(turn.env.at("VELMORAN_OFFICE_MCP_TOKEN"), "t");
  const auto e = std::find(turn.args.begin(), turn.args.end(), "-e");
  ASSERT_NE(e, turn.args.end());
  EXPECT_EQ(*(e + 1), bridge);
  EXPECT_EQ(turn.args.back(), "edit,write,bash,powershell");
  EXPECT_EQ(turn.stdinText, "soru");
  removeCleanupPaths(cleanup_);

  // A decision turn gets neither bridge nor endpoint.
  const PreparedTurn decision =
      prepare("pi", {{"mcpUrl", "http://o/m"}, {"mcpToken", "t"}, {"kind", "decision"}});
  EXPECT_TRUE(cleanup_.empty());
  EXPECT_FALSE(decision.env.count("VELMORAN_OFFICE_MCP_TOKEN"));
  EXPECT_EQ(decision.args.back(), "--no-tools");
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
