#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "runner/api/local_tools.h"
#include "support/temp_dir.h"

namespace vm::api {
namespace {

namespace fs = std::filesystem;
using safety::DeviceLevel;

const LocalTool& tool(const std::string& name) {
  for (const LocalTool& t : localTools()) {
    if (t.name == name) return t;
  }
  throw std::logic_error(name);
}

class LocalTools : public ::testing::Test {
 protected:
  LocalTools() {
    fs::create_directories(dir_ / "work");
    ctx_.cwd = (dir_ / "work").string();
  }
  std::string run(const std::string& name, const Json& args) { return tool(name).run(args, ctx_); }
  std::string fails(const std::string& name, const Json& args) {
    try {
      run(name, args);
    } catch (const ToolError& e) {
      return e.what();
    }
    return "(no failure)";
  }
  void write(const std::string& rel, const std::string& text) { dir_.write("work/" + rel, text); }
  std::string read(const std::string& rel) { return dir_.read("work/" + rel); }

  test::TempDir dir_;
  LocalToolContext ctx_;
};

TEST(LocalToolTable, LevelsOfferTheirTools) {
  auto names = [](DeviceLevel level) {
    std::vector<std::string> out;
    for (const LocalTool* t : localToolsFor(level)) out.push_back(t->name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(DeviceLevel::Read), (V{"read_file", "list_dir", "grep"}));
  EXPECT_EQ(names(DeviceLevel::Approve),
            (V{"read_file", "list_dir", "grep", "write_file", "edit_file"}));
  EXPECT_EQ(names(DeviceLevel::Auto),
            (V{"read_file", "list_dir", "grep", "write_file", "edit_file", "run_command"}));
  EXPECT_EQ(names(static_cast<DeviceLevel>(7)), V{});
  EXPECT_EQ(tool("list_dir").parameters,
            Json::parse(R"({"type":"object","properties":{"path":{"type":"string",
                           "description":"boş: çalışma klasörü"}}})"));
  EXPECT_EQ(tool("edit_file").parameters["required"],
            Json::parse(R"(["path","old_string","new_string"])"));
}

TEST_F(LocalTools, ReadFileCutsAtItsLimit) {
  write("exact.txt", std::string(kReadMax, 'a'));
  write("over.txt", std::string(kReadMax + 1, 'a'));
  EXPECT_EQ(run("read_file", {{"path", "exact.txt"}}).size(), kReadMax);
  EXPECT_EQ(run("read_file", {{"path", "over.txt"}}), std::string(kReadMax, 'a') + "\n…(kesildi)");
  write("bad.txt", "a\xff");
  EXPECT_EQ(run("read_file", {{"path", "./bad.txt"}}), "a\xEF\xBF\xBD");
  EXPECT_EQ(fails("read_file", Json::object()), "yol gerekli");
  EXPECT_EQ(fails("read_file", {{"path", "  "}}), "yol gerekli");
  EXPECT_EQ(fails("read_file", {{"path", 3}}), "yol gerekli");
  EXPECT_NE(fails("read_file", {{"path", "missing.txt"}}).find("missing.txt"), std::string::npos);
}

TEST_F(LocalTools, PathsStayInsideTheWorkFolder) {
  dir_.write("secret.txt", "gizli");
  fs::create_symlink(dir_ / "secret.txt", dir_ / "work" / "link.txt");
  fs::create_symlink(dir_.path(), dir_ / "work" / "up");
  write("inner.txt", "iç");
  fs::create_symlink("inner.txt", dir_ / "work" / "ok-link.txt");
  const std::string outside = (dir_ / "secret.txt").string();
  for (const std::string& path :
       std::vector<std::string>{"..", "../secret.txt", outside, "link.txt", "up/secret.txt", "up",
                                "a/../../secret.txt"}) {
    EXPECT_EQ(fails("read_file", {{"path", path}}), "çalışma klasörünün dışı: " + path) << path;
    EXPECT_EQ(fails("write_file", {{"path", path}, {"content", "x"}}),
              "çalışma klasörünün dışı: " + path)
        << path;
  }
  EXPECT_EQ(fails("list_dir", {{"path", "up"}}), "çalışma klasörünün dışı: up");
  EXPECT_EQ(fails("grep", {{"pattern", "gizli"}, {"path", "up"}}), "çalışma klasörünün dışı: up");
  EXPECT_EQ(run("grep", {{"pattern", "gizli"}}), "(eşleşme yok)");
  EXPECT_EQ(run("read_file", {{"path", "ok-link.txt"}}), "iç");
  EXPECT_EQ(dir_.read("secret.txt"), "gizli");
  EXPECT_EQ(run("write_file", {{"path", "new/deeper/f.txt"}, {"content", "çok"}}),
            "yazıldı: new/deeper/f.txt (4 bayt)");
  EXPECT_EQ(read("new/deeper/f.txt"), "çok");
}

TEST_F(LocalTools, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  dir_.write("secret.txt", "gizli");
  write("f.txt", "mine");
  // The final component is opened without following a link, and the opened file is checked
  // again: the race window between insideCwd and open cannot be won with a link.
  const std::string file = insideCwd(ctx_.cwd, "f.txt");
  fs::remove(file);
  fs::create_symlink(dir_ / "secret.txt", file);
  EXPECT_EQ(fails("read_file", {{"path", "f.txt"}}), "çalışma klasörünün dışı: f.txt");
  EXPECT_EQ(fails("edit_file", {{"path", "f.txt"}, {"old_string", "g"}, {"new_string", "h"}}),
            "çalışma klasörünün dışı: f.txt");
  EXPECT_EQ(dir_.read("secret.txt"), "gizli");
}

TEST_F(LocalTools, EditFile) {
  write("e.txt", "bir iki iki");
  EXPECT_EQ(fails("edit_file", {{"path", "e.txt"}, {"old_string", ""}, {"new_string", "x"}}),
            "old_string dosyada yok");
  EXPECT_EQ(fails("edit_file", {{"path", "e.txt"}, {"old_string", "üç"}, {"new_string", "x"}}),
            "old_string dosyada yok");
  EXPECT_EQ(fails("edit_file", {{"path", "e.txt"}, {"old_string", "iki"}, {"new_string", "x"}}),
            "old_string 2 kez geçiyor; daha uzun bir parça ver");
  EXPECT_EQ(run("edit_file", {{"path", "e.txt"}, {"old_string", "bir"}, {"new_string", "$&$$"}}),
            "düzenlendi: e.txt");
  EXPECT_EQ(read("e.txt"), "$&$$ iki iki");
  write("aaa.txt", "aaa");
  EXPECT_EQ(run("edit_file", {{"path", "aaa.txt"}, {"old_string", "aa"}, {"new_string", "b"}}),
            "düzenlendi: aaa.txt");
  EXPECT_EQ(read("aaa.txt"), "ba");
}

TEST_F(LocalTools, ProtectedConfigurationIsNotWritten) {
  EXPECT_EQ(fails("write_file", {{"path", ".mcp.json"}, {"content", "{}"}}),
            "korunan dosya düzenlenemez (MCP sunucu tanımı): " + ctx_.cwd + "/.mcp.json");
  EXPECT_EQ(run("write_file", {{"path", ".eslintrc.json"}, {"content", "{}"}}),
            "yazıldı: .eslintrc.json (2 bayt)");
  EXPECT_EQ(fails("write_file", {{"path", ".eslintrc.json"}, {"content", "{}"}}),
            "mevcut ESLint yapılandırması üzerine yazılamaz: " + ctx_.cwd + "/.eslintrc.json");
  fs::create_symlink("nowhere", dir_ / "work" / "dangling");
  EXPECT_EQ(fails("write_file", {{"path", "dangling"}, {"content", ""}}),
            "çözülemeyen sembolik bağ düzenlenemez: " + ctx_.cwd + "/dangling");
}

TEST_F(LocalTools, ListDir) {
  fs::create_directories(dir_ / "work" / "empty");
  EXPECT_EQ(run("list_dir", {{"path", "empty"}}), "(boş)");
  write("sub/a.txt", "");
  fs::create_directories(dir_ / "work" / "sub" / "d");
  std::string listing = run("list_dir", {{"path", "sub"}});
  EXPECT_TRUE(listing == "a.txt\nd/" || listing == "d/\na.txt") << listing;
  for (int i = 0; i < 600; ++i) write("many/" + std::to_string(i), "");
  listing = run("list_dir", {{"path", "many"}});
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 499);
  EXPECT_NE(run("list_dir", Json::object()).find("many/"), std::string::npos);
}

TEST_F(LocalTools, GrepFoldsCaseAsJavaScriptDoes) {
  write("a.txt", "birinci\nSatır İÇİNDE ışık\n");
  write("sub/b.txt", "ikinci satır\n");
  write("node_modules/x.txt", "satır");
  write(".git/y.txt", "satır");
  write("big.txt", std::string(1000000 - 6, 'x') + "satır");
  write("long.txt", std::string(400, 'y') + "SATIR satır");
  write("dotted.txt", "SATIR");  // lower-cases to "satir", not "satır"
  std::string found = run("grep", {{"pattern", "sATıR"}});
  std::vector<std::string> lines;
  for (std::size_t s = 0, e; s <= found.size(); s = e + 1) {
    e = found.find('\n', s);
    if (e == std::string::npos) e = found.size();
    lines.push_back(found.substr(s, e - s));
  }
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 3u) << found;
  EXPECT_EQ(lines[0], "a.txt:2: Satır İÇİNDE ışık");
  EXPECT_EQ(lines[1], "long.txt:1: " + std::string(300, 'y'));
  EXPECT_EQ(lines[2], "sub/b.txt:1: ikinci satır");
  // "İ" lower-cases to "i" with a combining dot (root locale), never to a dotless or plain "i".
  EXPECT_EQ(run("grep", {{"pattern", "i̇çi̇nde"}}), "a.txt:2: Satır İÇİNDE ışık");
  EXPECT_EQ(run("grep", {{"pattern", "içinde"}}), "(eşleşme yok)");
  EXPECT_EQ(run("grep", {{"pattern", "IŞIK"}}), "(eşleşme yok)");
  EXPECT_EQ(fails("grep", {{"pattern", ""}}), "aranacak metin gerekli");
  EXPECT_EQ(run("grep", {{"pattern", "İKİNCİ"}, {"path", "sub"}}), "(eşleşme yok)");
  EXPECT_EQ(run("grep", {{"pattern", "ikinci"}, {"path", "sub/b.txt"}}),
            "sub/b.txt:1: ikinci satır");
}

TEST_F(LocalTools, RunCommand) {
  EXPECT_EQ(run("run_command", {{"command", "printf out; printf err >&2; exit 3"}}),
            "outerr\n[çıkış kodu 3]");
  EXPECT_EQ(run("run_command", {{"command", "pwd"}}), ctx_.cwd + "\n\n[çıkış kodu 0]");
  EXPECT_EQ(run("run_command", {{"command", "head -c 70000 /dev/zero | tr '\\0' a"}}),
            std::string(kOutputMax, 'a') + "\n[çıkış kodu 0]");
  // The hard floor, while the office keeps it on.
  EXPECT_EQ(run("run_command", {{"command", "sudo ls"}}),
            "Sert sınır (yönetici yetkisi): kullanıcı onayı gerekli.");
  ctx_.hardFloorNow = [] { return false; };
  EXPECT_NE(run("run_command", {{"command", "sudo -n true 2>/dev/null; echo ran"}}).find("ran"),
            std::string::npos);
  ctx_.commandTimeout = std::chrono::milliseconds(100);
  EXPECT_EQ(run("run_command", {{"command", "printf a; sleep 30"}}), "a\n[çıkış kodu ?]");
  ctx_.commandTimeout = std::chrono::seconds(60);
  ctx_.abort.cancel();
  EXPECT_EQ(run("run_command", {{"command", "sleep 30"}}), "\n[çıkış kodu ?]");
}

}  // namespace
}  // namespace vm::api
