// agy's overlay home: the exact texts it holds (hooks, settings, profiles, endpoint), their
// modes, the links to the user's own agy data, and what a later turn keeps or removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/text/json.h"
#include "runner/agents/agy_home.h"
#include "runner/agents/hook_files.h"
#include "support/temp_dir.h"

namespace vm::agents {
namespace {

using rules::NodeRunHooks;

namespace fs = std::filesystem;
using vm::test::modeOf;
using vm::test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* const kBaseMatcher =
    "read_url_content|search_web|open_browser_url|browser_.*|execute_browser_javascript|schedule|"
    "manage_inbox|send_message|manage_task|invoke_subagent|define_subagent|manage_subagents|"
    "ask_permission|ask_custom_permission|ask_question|generate_image";

class AgyHome : public ::testing::Test {
 protected:
  AgyHome() {
    input_.workRoot = (dir_ / "work").string();
    input_.agentId = "ajan";
    input_.cwd = (dir_ / "work/ajan").string();
    input_.userHome = (dir_ / "home").string();
    input_.execPath = "/opt/velmoran-node";
    input_.platform = vm::proc::Platform::linux;
  }
  std::string overlay(const std::string& rel = "") const {
    const auto base = dir_ / "work/.velmoran/agy-home/ajan";
    return (rel.empty() ? base : base / rel).string();
  }
  static std::string matcherOf(const std::string& hooksJson) {
    return vm::json::parse(hooksJson)
        .value()["office-tool-gate"]["PreToolUse"][0]["matcher"]
        .get<std::string>();
  }

  TempDir dir_;
  AgyHomeInput input_;
};

TEST_F(AgyHome, OverlayFilesModesAndLinks) {
  dir_.write("home/.gemini/settings.json", "{\"user\":true}");
  dir_.write("home/.gemini/config/x", "kullanıcının");
  dir_.write("home/.gemini/antigravity-cli/antigravity-oauth-token", "tok");
  dir_.write("home/.gemini/GEMINI.md", "notlar");
  fs::create_symlink("/yok/hedef", dir_ / "home/.gemini/kirik");
  input_.agentProfile = "is";
  input_.office = OfficeEndpoint{"http://127.0.0.1:9/mcp", "jeton"};
  input_.hooks = std::optional<NodeRunHooks>();
  const auto home = prepareAgyHome(input_);

  EXPECT_EQ(home.home, overlay());
  EXPECT_EQ(home.gemini, overlay(".gemini"));
  ASSERT_EQ(home.mcpConfig, overlay(".gemini/config/mcp_config.json"));
  for (const char* folder : {"", ".gemini", ".gemini/config"}) {
    EXPECT_EQ(modeOf(overlay(folder)), 0700u) << folder;
  }
  EXPECT_EQ(modeOf(dir_ / "work/.velmoran"), 0700u);
  // The user's entries are linked, the two own names never.
  for (const char* name : {"antigravity-cli", "GEMINI.md", "kirik"}) {
    EXPECT_TRUE(fs::is_symlink(overlay(".gemini/") + name)) << name;
    EXPECT_EQ(fs::read_symlink(overlay(".gemini/") + name), dir_ / "home/.gemini" / name);
  }
  EXPECT_FALSE(fs::is_symlink(overlay(".gemini/settings.json")));
  EXPECT_FALSE(fs::is_symlink(overlay(".gemini/config")));
  EXPECT_FALSE(fs::exists(overlay(".gemini/config/x")));

  EXPECT_EQ(dir_.read("work/.velmoran/agy-home/ajan/.gemini/settings.json"),
            "{\"enableTelemetry\":false}");
  const std::string config = overlay(".gemini/config/");
  const std::string hooks = slurp(config + "hooks.json");
  EXPECT_EQ(hooks,
            std::string("{\"office-tool-gate\":{\"PreToolUse\":[{\"matcher\":\"") + kBaseMatcher +
                "|write_to_file|replace_file_content|multi_replace_file_content|run_command\","
                "\"hooks\":[{\"type\":\"command\",\"command\":\"\\\"/opt/velmoran-node\\\" "
                "deny-hook\",\"timeout\":5}]}]},"
                "\"office-dazavar\":{\"PreToolUse\":[{\"matcher\":\".*\",\"hooks\":[{\"type\":"
                "\"command\",\"command\":\"\\\"/opt/velmoran-node\\\" hook \\\"" +
                config +
                "office-hookify-pre.json\\\"\",\"timeout\":5}]}],"
                "\"PostToolUse\":[{\"matcher\":\".*\",\"hooks\":[{\"type\":\"command\","
                "\"command\":\"\\\"/opt/velmoran-node\\\" hook \\\"" +
                config + "office-hookify-post.json\\\"\",\"timeout\":5}]}]}}");
  const auto pre = vm::json::parse(slurp(config + "office-hookify-pre.json")).value();
  EXPECT_EQ(pre["defaultPhase"], "pre");
  EXPECT_EQ(pre["protectedConfig"], true);
  EXPECT_EQ(vm::json::parse(slurp(config + "office-hookify-post.json")).value()["defaultPhase"],
            "post");
  EXPECT_EQ(slurp(config + "agents/is.md"),
            "---\nname: is\ndescription: Ofis iş turu. Dosya, komut ve ofis MCP araçlarıyla görev "
            "paketindeki işi yapar.\ntools:\n  - view_file\n  - list_dir\n  - find_by_name\n  - "
            "grep_search\n  - finish\ninheritMcp: true\nmainAgent: true\nsubagent: false\n---\n"
            "Sen bir ofis ajanısın. Kullanıcı mesajındaki görev paketini izle. Çalışma alanın " +
                input_.cwd +
                ". Ofis araçları \"office\" MCP sunucusunda; call_mcp_tool ile çağır. İş bitince "
                "paketin son bölümünde istenen biçimde cevap ver.\n");
  EXPECT_EQ(slurp(config + "mcp_config.json"),
            "{\n  \"mcpServers\": {\n    \"office\": {\n      \"serverUrl\": "
            "\"http://127.0.0.1:9/mcp\",\n      \"headers\": {\n        \"Authorization\": "
            "\"Bearer jeton\"\n      }\n    }\n  }\n}\n");
  for (const char* file : {"hooks.json", "office-hookify-pre.json", "office-hookify-post.json",
                           "agents/is.md", "../settings.json"}) {
    EXPECT_EQ(modeOf(config + file), 0644u) << file;
  }
  EXPECT_EQ(modeOf(config + "mcp_config.json"), 0600u);

  // A later turn: no endpoint, no hooks, another profile; new user entries are linked, existing
  // links (also one that now points elsewhere) stay, earlier profiles stay.
  fs::remove(overlay(".gemini/GEMINI.md"));
  fs::create_symlink("/baska", overlay(".gemini/GEMINI.md"));
  dir_.write("home/.gemini/yeni", "");
  input_.office.reset();
  input_.hooks.reset();
  input_.agentProfile = "karar";
  const auto again = prepareAgyHome(input_);
  EXPECT_FALSE(again.mcpConfig);
  EXPECT_FALSE(fs::exists(config + "mcp_config.json"));
  EXPECT_EQ(fs::read_symlink(overlay(".gemini/GEMINI.md")), "/baska");
  EXPECT_TRUE(fs::is_symlink(overlay(".gemini/yeni")));
  EXPECT_TRUE(fs::exists(config + "agents/is.md"));
  EXPECT_TRUE(fs::exists(config + "agents/karar.md"));
  EXPECT_EQ(vm::json::parse(slurp(config + "hooks.json")).value().size(), 1u);
}

// Links or files planted where the node writes are replaced, never written through: the user's
// own agy files stay as they were.
TEST_F(AgyHome, PlantedLinksAreReplacedNotFollowed) {
  dir_.write("home/.gemini/settings.json", "{\"user\":true}");
  dir_.write("elsewhere/hooks.json", "önceki");
  fs::create_directories(overlay(".gemini/config"));
  fs::create_symlink(dir_ / "home/.gemini/settings.json", overlay(".gemini/settings.json"));
  fs::create_symlink(dir_ / "elsewhere/hooks.json", overlay(".gemini/config/hooks.json"));
  input_.office = OfficeEndpoint{"http://127.0.0.1:9/mcp", "jeton"};
  fs::create_symlink(dir_ / "elsewhere/mcp", overlay(".gemini/config/mcp_config.json"));
  prepareAgyHome(input_);
  EXPECT_EQ(dir_.read("home/.gemini/settings.json"), "{\"user\":true}");
  EXPECT_EQ(dir_.read("elsewhere/hooks.json"), "önceki");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/mcp"));
  EXPECT_FALSE(fs::is_symlink(overlay(".gemini/settings.json")));
  EXPECT_FALSE(fs::is_symlink(overlay(".gemini/config/hooks.json")));

  // A `config` that is a link to the user's real folder is replaced by the node's own.
  TempDir other;
  other.write("home/.gemini/config/hooks.json", "kullanıcının");
  fs::create_directories(other / "work/.velmoran/agy-home/ajan/.gemini");
  fs::create_symlink(other / "home/.gemini/config",
                     other / "work/.velmoran/agy-home/ajan/.gemini/config");
  input_.workRoot = (other / "work").string();
  prepareAgyHome(input_);
  EXPECT_EQ(other.read("home/.gemini/config/hooks.json"), "kullanıcının");
  EXPECT_FALSE(fs::is_symlink(other / "work/.velmoran/agy-home/ajan/.gemini/config"));
}

// A work root that is a link (to another disk, say) is the user's: the overlay goes behind it,
// and neither the link nor anything it leads to is removed.
TEST_F(AgyHome, AWorkRootThatIsALinkIsKept) {
  dir_.write("disk/ajan/veri.txt", "kalmalı");
  fs::create_symlink(dir_ / "disk", dir_ / "work");
  const auto home = prepareAgyHome(input_);
  EXPECT_TRUE(fs::is_symlink(dir_ / "work"));
  EXPECT_EQ(dir_.read("disk/ajan/veri.txt"), "kalmalı");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "disk/.velmoran/agy-home/ajan/.gemini/config/hooks.json"));
  EXPECT_EQ(home.home, overlay());

  // A work root that is a file, or a link to nothing, is not replaced either.
  for (const char* kind : {"file", "dangling"}) {
    TempDir other;
    if (std::string(kind) == "file") {
      other.write("work", "dosya");
    } else {
      fs::create_symlink(other / "yok", other / "work");
    }
    input_.workRoot = (other / "work").string();
    EXPECT_THROW(prepareAgyHome(input_), std::exception) << kind;
    EXPECT_TRUE(fs::is_symlink(other / "work") || other.read("work") == "dosya") << kind;
  }
}

// Without a .gemini of the user the overlay holds only the node's own two entries.
TEST_F(AgyHome, UserWithoutGemini) {
  const auto home = prepareAgyHome(input_);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.gemini)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "settings.json"}));
  EXPECT_FALSE(fs::exists(overlay(".gemini/config/agents")));
}

TEST(AgyHooks, DeniedToolsPerGroupsProfileAndLevel) {
  struct Case {
    std::vector<std::string> groups;
    bool uzman;
    DeviceLevel level;
    std::string matcher;
  };
  const std::string base = kBaseMatcher;
  const std::vector<Case> cases = {
      {{},
       false,
       DeviceLevel::Read,
       base + "|write_to_file|replace_file_content|multi_replace_file_content|run_command"},
      {{}, false, DeviceLevel::Approve, base + "|run_command"},
      {{"web", "image"},
       false,
       DeviceLevel::Auto,
       "open_browser_url|browser_.*|execute_browser_javascript|schedule|manage_inbox|"
       "send_message|manage_task|invoke_subagent|define_subagent|manage_subagents|"
       "ask_permission|ask_custom_permission|ask_question"},
      {{"browser", "bilinmeyen"},
       true,
       DeviceLevel::Auto,
       "read_url_content|search_web|schedule|manage_inbox|send_message|manage_task|"
       "define_subagent|manage_subagents|ask_permission|ask_custom_permission|ask_question|"
       "generate_image"},
  };
  for (const auto& c : cases) {
    const auto text = hooksFor(c.groups, c.uzman, c.level, "x", std::nullopt);
    EXPECT_EQ(vm::json::parse(text).value()["office-tool-gate"]["PreToolUse"][0]["matcher"],
              c.matcher);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(AgyProfiles, ToolsFollowGroupsAndLevel) {
  auto tools = [](const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while ((at = text.find("\n  - ", at)) != std::string::npos) {
      at += 5;
      out += text.substr(at, text.find('\n', at) - at) + ",";
    }
    return out;
  };
  EXPECT_EQ(tools(agentProfileText("is", {"web", "image"}, "/w", DeviceLevel::Auto)),
            "view_file,list_dir,find_by_name,grep_search,replace_file_content,"
            "multi_replace_file_content,write_to_file,run_command,search_web,read_url_content,"
            "generate_image,finish,");
  EXPECT_EQ(tools(agentProfileText("is_uzman", {}, "/w", DeviceLevel::Read)),
            "view_file,list_dir,find_by_name,grep_search,invoke_subagent,finish,");
  EXPECT_EQ(tools(agentProfileText("is_uzman", {}, "/w", DeviceLevel::Approve)),
            "view_file,list_dir,find_by_name,grep_search,replace_file_content,"
            "multi_replace_file_content,write_to_file,invoke_subagent,finish,");
  const std::string karar = agentProfileText("karar", {"web"}, "/w", DeviceLevel::Auto);
  EXPECT_EQ(karar,
            "---\nname: karar\ndescription: Ofis karar turu. Araç kullanmaz; bağlam paketini "
            "okuyup istenen biçimde cevap verir.\ntools: []\nmainAgent: true\nsubagent: false\n"
            "---\nSen bir ofis ajanısın. Araç kullanma. Kullanıcı mesajındaki bağlam paketini oku "
            "ve paketin son bölümünde istenen biçimde cevap ver.\n");
  // The work folder goes in literally, once.
  const std::string uzman =
      agentProfileText("is_uzman", {}, "/a/$1 \\/workspace", DeviceLevel::Auto);
  EXPECT_NE(uzman.find("Çalışma alanın /a/$1 \\/workspace. Ofis araçları \"office\""),
            std::string::npos);
  EXPECT_NE(uzman.find("\"Uzman kartların\" listesindeki"), std::string::npos);
}

// agy runs the hook commands through a POSIX shell: inside the double quotes nothing of a path
// may expand.
TEST(AgyHooks, CommandQuoting) {
  EXPECT_EQ(hookCommand("/opt/v node", "/h/a\"$(x)`y`\\z.json", vm::proc::Platform::linux),
            "\"/opt/v node\" hook \"/h/a\\\"\\$(x)\\`y\\`\\\\z.json\"");
  EXPECT_EQ(hookCommand("C:\\v\\node.exe", "C:\\h\\p.json", vm::proc::Platform::win32),
            "\"C:\\v\\node.exe\" hook \"C:\\h\\p.json\"");
  EXPECT_EQ(denyHookCommand("/o/$x", vm::proc::Platform::linux), "\"/o/\\$x\" deny-hook");
}

}  // namespace
}  // namespace vm::agents
