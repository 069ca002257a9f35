#include <gtest/gtest.h>
#include <unistd.h>

#include "runner/config.h"
#include "support/temp_dir.h"

namespace vm::runner {
namespace {

using vm::test::modeOf;
using vm::test::TempDir;

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EntryConfig, LocationFollowsTheEnvironment) {
  EXPECT_EQ(configFile(envOf({}), "/home/u"), "/home/u/.config/velmoran/node.json");
  EXPECT_EQ(configFile(envOf({{"XDG_CONFIG_HOME", "/x"}}), "/home/u"), "/x/velmoran/node.json");
  EXPECT_EQ(configFile(envOf({{"XDG_CONFIG_HOME", ""}}), "/home/u"),
            "/home/u/.config/velmoran/node.json");
  EXPECT_EQ(configFile(envOf({{"VELMORAN_NODE_CONFIG", "/etc/n/dugum.json"}}), "/home/u"),
            "/etc/n/dugum.json");
  EXPECT_EQ(configFile(envOf({{"VELMORAN_NODE_CONFIG", ""}, {"XDG_CONFIG_HOME", "/x"}}), "/h"),
            "/x/velmoran/node.json");
  EXPECT_EQ(defaultWorkRoot("/home/u"), "/home/u/velmoran/work");
}

TEST(EntryConfig, OnlyACompleteObjectIsPaired) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"panelUrl":"https://o.example","deviceId":"d1","token":"t1"})", true},
      {R"({"panelUrl":"https://o.example","deviceId":"d1","token":"t1","maxTurns":null})", true},
      {"null", false},
      {"[]", false},
      {R"([{"panelUrl":"https://o.example","deviceId":"d1","token":"t1"}])", false},
      {"", false},
      {"   ", false},
      {"{", false},
      {"\xEF\xBB\xBF{\"panelUrl\":\"p\",\"deviceId\":\"d\",\"token\":\"t\"}", false},
      {R"({"panelUrl":"https://o.example","deviceId":"d1"})", false},
      {R"({"panelUrl":"https://o.example","deviceId":"d1","token":""})", false},
      {R"({"panelUrl":"","deviceId":"d1","token":"t1"})", false},
      {R"({"panelUrl":"https://o.example","deviceId":7,"token":"t1"})", false},
      {R"({"panelUrl":"https://o.example","deviceId":"d1","token":12345})", false},
  };
  TempDir dir;
  for (const auto& [text, paired] : cases) {
    dir.write("node.json", text);
    EXPECT_EQ(loadConfig(dir / "node.json").has_value(), paired) << text;
  }
  EXPECT_FALSE(loadConfig(dir / "missing.json"));
  EXPECT_FALSE(loadConfig(dir.path()));  // a folder
}

TEST(EntryConfig, FieldReadings) {
  TempDir dir;
  auto load = [&](const std::string& extra) {
    dir.write("node.json",
              R"({"panelUrl":"https://o.example","deviceId":"d","token":"t")" + extra + "}");
    return *loadConfig(dir / "node.json");
  };
  const std::vector<std::pair<std::string, bool>> terminal = {
      {"", false},
      {R"(,"allowTerminal":true)", true},
      {R"(,"allowTerminal":false)", false},
      {R"(,"allowTerminal":null)", false},
      {R"(,"allowTerminal":"yes")", true},
      {R"(,"allowTerminal":"")", false},
      {R"(,"allowTerminal":1)", true},
      {R"(,"allowTerminal":0)", false},
      {R"(,"allowTerminal":{})", false},
  };
  for (const auto& [extra, allowed] : terminal)
    EXPECT_EQ(load(extra).allowTerminal(), allowed) << extra;

  EXPECT_EQ(load(R"(,"workRoot":"/w","cardsDir":"/c")").workRoot(), "/w");
  EXPECT_EQ(load(R"(,"workRoot":"/w","cardsDir":"/c")").cardsDir(), "/c");
  EXPECT_FALSE(load(R"(,"workRoot":null,"cardsDir":null)").workRoot());
  EXPECT_FALSE(load(R"(,"workRoot":null,"cardsDir":null)").cardsDir());
  EXPECT_TRUE(load("").maxTurns().is_null());
  EXPECT_EQ(load(R"(,"maxTurns":5)").maxTurns(), 5);
}

TEST(EntryConfig, SaveWritesAPrivateFileAndKeepsKeyOrder) {
  TempDir dir;
  const auto file = dir / "a/b/node.json";
  Json doc = Json::object();
  doc["zeta"] = 1;
  doc["panelUrl"] = "https://o.example";
  doc["extra"] = Json{{"nested", true}};
  saveConfig(doc, file);

  EXPECT_EQ(dir.read("a/b/node.json"),
            "{\n  \"zeta\": 1,\n  \"panelUrl\": \"https://o.example\",\n  \"extra\": {\n"
            "    \"nested\": true\n  }\n}\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);

  // Over a world-readable file: replaced, private again.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  saveConfig(Json{{"panelUrl", "x"}}, file);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(dir.read("a/b/node.json"), "{\n  \"panelUrl\": \"x\"\n}\n");
}

TEST(EntryConfig, SaveNeverWritesThroughAPlantedLink) {
  TempDir dir;
  dir.write("victim.txt", "keep");
  const auto file = dir / "node.json";
  auto tmp = file;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  std::filesystem::create_symlink(dir / "victim.txt", tmp);
  saveConfig(Json{{"panelUrl", "x"}}, file);
  EXPECT_EQ(dir.read("victim.txt"), "keep");
  EXPECT_EQ(dir.read("node.json"), "{\n  \"panelUrl\": \"x\"\n}\n");
  // No temporary of its own stays beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(EntryConfig, SaveFailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  dir.write("node.json", "old");
  std::filesystem::create_directory(dir / "blocked");
  // A folder where the file should be: the rename fails.
  EXPECT_THROW(saveConfig(Json{{"a", 1}}, dir / "blocked"), std::system_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  // A file where a folder should be.
  EXPECT_THROW(saveConfig(Json{{"a", 1}}, dir / "node.json/inner.json"), std::system_error);
  EXPECT_EQ(dir.read("node.json"), "old");
}

TEST(EntryConfig, PathsResolveLikeNodes) {
  const auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(resolveAgainstCwd(""), cwd);
  EXPECT_EQ(resolveAgainstCwd("/a/b/../c/"), "/a/c");
  EXPECT_EQ(resolveAgainstCwd("/"), "/");
  EXPECT_EQ(resolveAgainstCwd("w"), cwd + "/w");
  EXPECT_EQ(resolveAgainstCwd("./x/./y"), cwd + "/x/y");
}

}  // namespace
}  // namespace vm::runner
