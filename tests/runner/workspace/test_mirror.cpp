// The notes mirror against a real folder: path rules and escapes (links included), size limits,
// digests, order, writes, deletes, the protected files, validation texts and vault discovery.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/crypto/crypto.h"
#include "common/text/base64.h"
#include "runner/base/log.h"
#include "runner/workspace/mirror_engine.h"
#include "runner/workspace/mirror_ops.h"
#include "runner/workspace/mirror_paths.h"
#include "support/temp_dir.h"

namespace vm::workspace {
namespace {
namespace fs = std::filesystem;

class MirrorTest : public ::testing::Test {
 protected:
  Json run(Json call) { return executeMirror(call, context); }
  std::string failure(Json call) {
    try {
      executeMirror(call, context);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
  std::string root() const { return dir.path().string(); }

  test::TempDir dir;
  MirrorContext context;
};

TEST(MirrorPaths, KindsOfPaths) {
  struct Case {
    const char* path;
    bool note;
    bool attachment;
  };
  const Case cases[] = {
      {"a.md", true, false},
      {"Dir/B.MD", true, false},
      {"a\\b.md", true, false},
      {"img/x.PNG", false, true},
      {"doc.pdf", false, true},
      {"a.txt", false, false},
      {".obsidian/x.md", false, false},
      {"a/.hidden.md", false, false},
      {"node_modules/a.md", false, false},
      {"Node_Modules/a.md", true, false},
      {"/abs.md", false, false},
      {"c:x.md", false, false},
      {"a//b.md", false, false},
      {"a/./b.md", false, false},
      {"a/../b.md", false, false},
      {"x.png.md", true, false},
      {"noext", false, false},
      {"a.tar.gz", false, false},
      {"a.md/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!mirrorSkips(c.path), c.note) << c.path;
    EXPECT_EQ(!mirrorAttachmentSkips(c.path), c.attachment) << c.path;
  }
  EXPECT_EQ(attachmentType("a/B.JPEG"), "image/jpeg");
  EXPECT_EQ(attachmentType("clip.mov"), "video/quicktime");
  EXPECT_EQ(attachmentType("a.md"), std::nullopt);
}

TEST_F(MirrorTest, RootRules) {
  EXPECT_EQ(failure({{"op", "mirror_list"}, {"root", "relative/dir"}}),
            "ayna klasörü mutlak yol olmalı");
  EXPECT_EQ(failure({{"op", "mirror_list"}, {"root", root() + "/missing/../gone/"}}),
            "ayna klasörü yok: " + root() + "/gone");
  dir.write("file.md", "x");
  EXPECT_EQ(failure({{"op", "mirror_list"}, {"root", root() + "/file.md"}}),
            "ayna klasörü yok: " + root() + "/file.md");
  fs::create_directories(dir / "sub");
  // Trailing separators and ".." parts are accepted.
  EXPECT_EQ(run({{"op", "mirror_list"}, {"root", root() + "/sub/../"}})["files"].size(), 1u);
}

TEST_F(MirrorTest, EscapesAreRefused) {
  test::TempDir outside;
  outside.write("secret.md", "outside");
  fs::create_directories(dir / "inner");
  fs::create_symlink(outside.path(), dir / "out");             // a folder link leading out
  fs::create_symlink(outside / "secret.md", dir / "leak.md");  // a file link leading out
  fs::create_symlink(dir / "inner", dir / "in");               // a link that stays inside
  dir.write("inner/ok.md", "inside");
  struct Case {
    const char* path;
    const char* error;  // nullptr: allowed
  };
  const Case cases[] = {
      {"out/secret.md", "klasör dışı yol: out/secret.md"},
      {"out/new/deeper.md", "klasör dışı yol: out/new/deeper.md"},
      {"leak.md", "klasör dışı yol: leak.md"},
      {"in/ok.md", nullptr},
      {"../x.md", "aynaya girmeyen yol: ../x.md"},
      {"a\\..\\..\\x.md", "aynaya girmeyen yol: a\\..\\..\\x.md"},
      {"/etc/x.md", "aynaya girmeyen yol: /etc/x.md"},
      {"a.txt", "aynaya girmeyen yol: a.txt"},
  };
  for (const auto& c : cases) {
    Json call{{"op", "mirror_read"}, {"root", root()}, {"paths", {c.path}}};
    if (c.error) {
      EXPECT_EQ(failure(call), c.error) << c.path;
      EXPECT_EQ(failure({{"op", "mirror_write"},
                         {"root", root()},
                         {"files", {{{"path", c.path}, {"content", "w"}}}}}),
                c.error)
          << c.path;
    } else {
      EXPECT_EQ(run(call)["files"][0]["content"], "inside");
    }
  }
  EXPECT_EQ(outside.read("secret.md"), "outside");
  EXPECT_FALSE(fs::exists(outside / "new"));
  // Links are never listed.
  Json listed = run({{"op", "mirror_list"}, {"root", root()}});
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_EQ(listed["files"][0]["path"], "inner/ok.md");
}

TEST_F(MirrorTest, OneBadPathFailsTheWholeRead) {
  dir.write("a.md", "a");
  EXPECT_EQ(failure({{"op", "mirror_read"}, {"root", root()}, {"paths", {"a.md", "b.png"}}}),
            "aynaya girmeyen yol: b.png");
}

TEST_F(MirrorTest, SizeBoundaries) {
  dir.write("max.md", std::string(MIRROR_MAX_FILE_BYTES, 'a'));
  dir.write("over.md", std::string(MIRROR_MAX_FILE_BYTES + 1, 'a'));
  dir.write("max.png", std::string(MIRROR_MAX_ATTACHMENT_BYTES, 'b'));
  dir.write("over.png", std::string(MIRROR_MAX_ATTACHMENT_BYTES + 1, 'b'));
  Json listed = run({{"op", "mirror_list"}, {"root", root()}, {"attachments", true}});
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_EQ(listed["files"][0]["path"], "max.md");
  EXPECT_EQ(listed["files"][0]["size"], MIRROR_MAX_FILE_BYTES);
  ASSERT_EQ(listed["attachments"].size(), 1u);
  EXPECT_EQ(listed["attachments"][0]["path"], "max.png");

  Json read = run({{"op", "mirror_read"}, {"root", root()}, {"paths", {"max.md", "over.md"}}});
  EXPECT_EQ(read["files"][0]["content"].get<std::string>().size(), MIRROR_MAX_FILE_BYTES);
  EXPECT_TRUE(read["files"][1]["content"].is_null());
  Json bin = run({{"op", "mirror_read_bin"}, {"root", root()}, {"paths", {"max.png", "over.png"}}});
  EXPECT_EQ(bin["files"][0]["base64"].get<std::string>().size(), 6990508u);
  EXPECT_TRUE(bin["files"][1]["base64"].is_null());

  // Decoded size decides: 6990508 characters holding 5242881 bytes fail; 5242880 bytes pass.
  std::string over = base64::encode(std::string(MIRROR_MAX_ATTACHMENT_BYTES + 1, 'c'));
  EXPECT_EQ(failure({{"op", "mirror_write_bin"},
                     {"root", root()},
                     {"files", {{{"path", "../big.png"}, {"base64", over}}}}}),
            "ek çok büyük: ../big.png");
  std::string exact = base64::encode(std::string(MIRROR_MAX_ATTACHMENT_BYTES, 'c'));
  EXPECT_EQ(run({{"op", "mirror_write_bin"},
                 {"root", root()},
                 {"files", {{{"path", "new/x.png"}, {"base64", exact}}}}})["written"],
            1);
  EXPECT_EQ(fs::file_size(dir / "new/x.png"), MIRROR_MAX_ATTACHMENT_BYTES);
}

TEST_F(MirrorTest, DigestsFollowTheDecodedText) {
  dir.write("lf.md", "a\nb\n");
  dir.write("crlf.md", "a\r\nb\r\n");
  dir.write("bad.md", std::string("x\xff", 2));
  dir.write("bom.md", "\xEF\xBB\xBFhi");
  dir.write("empty.md", "");
  dir.write("crcrlf.md", "a\r\r\n");
  Json listed = run({{"op", "mirror_list"}, {"root", root()}});
  std::map<std::string, Json> by;
  for (const auto& e : listed["files"]) by[e["path"]] = e;
  EXPECT_EQ(by["crlf.md"]["sha"], by["lf.md"]["sha"]);
  EXPECT_EQ(by["crlf.md"]["size"], 6);
  EXPECT_EQ(by["bad.md"]["sha"], crypto::sha256Hex("x\xEF\xBF\xBD"));
  EXPECT_EQ(by["bom.md"]["sha"], crypto::sha256Hex("\xEF\xBB\xBFhi"));
  EXPECT_EQ(by["empty.md"]["sha"], crypto::sha256Hex(""));
  EXPECT_EQ(by["crcrlf.md"]["sha"], crypto::sha256Hex("a\r\n"));
  Json read = run({{"op", "mirror_read"},
                   {"root", root()},
                   {"paths", {"crlf.md", "bad.md", "bom.md", "empty.md", "missing.md"}}});
  EXPECT_EQ(read["files"][0]["content"], "a\r\nb\r\n");
  EXPECT_EQ(read["files"][1]["content"], "x\xEF\xBF\xBD");
  EXPECT_EQ(read["files"][2]["content"], "\xEF\xBB\xBFhi");
  EXPECT_EQ(read["files"][3]["content"], "");
  EXPECT_TRUE(read["files"][4]["content"].is_null());
}

TEST_F(MirrorTest, ListingOrderAndWhatIsLeftOut) {
  for (const char* name : {"b.md", "B2.md", "_u.md", "a.md", "A1.md", "Z.md", "sub/c.md",
                           ".obsidian/w.md", "node_modules/n.md", "notes.txt", "pic.png"}) {
    dir.write(name, "x");
  }
  fs::create_directories(dir / "folder.md");
  Json listed = run({{"op", "mirror_list"}, {"root", root()}});
  std::vector<std::string> paths;
  for (const auto& e : listed["files"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"_u.md", "a.md", "A1.md", "b.md", "B2.md", "sub/c.md",
                                             "Z.md"}));
  EXPECT_FALSE(listed.contains("attachments"));
  Json with = run({{"op", "mirror_list"}, {"root", root()}, {"attachments", true}});
  EXPECT_EQ(with["attachments"].size(), 1u);
  EXPECT_EQ(run({{"op", "mirror_read"},
                 {"root", root()},
                 {"paths", {"folder.md"}}})["files"][0]["content"],
            nullptr);
}

TEST_F(MirrorTest, ListingStopsAtTheCapInWalkOrder) {
  fs::create_directories(dir / "a");
  for (std::size_t i = 0; i < MIRROR_MAX_FILES + 1; ++i) {
    std::ofstream(dir / "a" / (std::to_string(100000 + i) + ".md"));
  }
  dir.write("z.md", "late");
  std::vector<std::string> logged;
  log::setSink([&](const std::string& line) { logged.push_back(line); });
  Json listed = run({{"op", "mirror_list"}, {"root", root()}});
  log::setSink(nullptr);
  // The answer has no room to say so; the runner's log does.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("\"msg\":\"ayna listesi sınırda kesildi\""), std::string::npos);
  ASSERT_EQ(listed["files"].size(), MIRROR_MAX_FILES);
  EXPECT_EQ(listed["files"].back()["path"],
            "a/" + std::to_string(100000 + MIRROR_MAX_FILES - 1) + ".md");
}

TEST_F(MirrorTest, WritesStopAtTheFirstFailure) {
  dir.write("keep.md", "old");
  EXPECT_EQ(failure({{"op", "mirror_write"},
                     {"root", root()},
                     {"files",
                      {{{"path", "keep.md"}, {"content", "new"}},
                       {{"path", "deep\\er\\new.md"}, {"content", "a\r\nb"}},
                       {{"path", "bad.txt"}, {"content", "never"}},
                       {{"path", "after.md"}, {"content", "never"}}}}}),
            "aynaya girmeyen yol: bad.txt");
  EXPECT_EQ(dir.read("keep.md"), "new");
  EXPECT_EQ(dir.read("deep/er/new.md"), "a\r\nb");
  EXPECT_FALSE(fs::exists(dir / "bad.txt"));
  EXPECT_FALSE(fs::exists(dir / "after.md"));
  // Lenient base64: white space, the URL-safe alphabet and junk.
  EXPECT_EQ(run({{"op", "mirror_write_bin"},
                 {"root", root()},
                 {"files", {{{"path", "p.gif"}, {"base64", " _-8\n*A"}}}}})["written"],
            1);
  EXPECT_EQ(dir.read("p.gif"), std::string("\xff\xef\x00", 3));
}

TEST_F(MirrorTest, DeletesCountOnlyRemovedEntries) {
  test::TempDir outside;
  outside.write("target.md", "stays");
  dir.write("a.md", "x");
  dir.write("b.png", "x");
  fs::create_directories(dir / "dir.md");
  fs::create_symlink(dir / "a.md", dir / "link.md");
  Json out = run({{"op", "mirror_delete"},
                  {"root", root()},
                  {"paths", {"link.md", "a.md", "b.png", "missing.md", "dir.md"}}});
  EXPECT_EQ(out["deleted"], 3);
  EXPECT_TRUE(fs::exists(dir / "dir.md"));
  EXPECT_EQ(failure({{"op", "mirror_delete"}, {"root", root()}, {"paths", {"x.txt"}}}),
            "aynaya girmeyen yol: x.txt");
}

// A NUL byte ends the path for the system calls: the text would pass as a note and reach another
// file.
TEST_F(MirrorTest, PathsWithNulAreRefused) {
  dir.write("keep.txt", "keep");
  const std::string path("keep.txt\0.md", 12);
  // The message shows the whole path, the NUL escaped, rather than ending there.
  EXPECT_EQ(failure({{"op", "mirror_delete"}, {"root", root()}, {"paths", {path}}}),
            "aynaya girmeyen yol: keep.txt\\u0000.md");
  EXPECT_EQ(failure({{"op", "mirror_write"},
                     {"root", root()},
                     {"files", {{{"path", path}, {"content", "x"}}}}}),
            "aynaya girmeyen yol: keep.txt\\u0000.md");
  EXPECT_EQ(
      failure(
          {{"op", "mirror_write_bin"},
           {"root", root()},
           {"files",
            {{{"path", std::string("a\0b.png", 7)},
              {"base64", base64::encode(std::string(MIRROR_MAX_ATTACHMENT_BYTES + 1, 'x'))}}}}}),
      "ek çok büyük: a\\u0000b.png");
  EXPECT_EQ(dir.read("keep.txt"), "keep");
  EXPECT_TRUE(mirrorAttachmentSkips(std::string("a\0.png", 6)));
}

TEST_F(MirrorTest, ProtectedPlacesAndSecretFilesAreNeverChanged) {
  dir.write("node.md", "secret");
  context.secretFiles = {(dir / "node.md").string()};
  EXPECT_EQ(failure({{"op", "mirror_write"},
                     {"root", root()},
                     {"files", {{{"path", "node.md"}, {"content", "x"}}}}}),
            "düğümün kendi gizli dosyası aynadan yazılmaz: node.md");
  // A vault inside an agent's configuration folders.
  fs::create_directories(dir / ".claude/skills/tool");
  dir.write(".claude/skills/tool/notes.md", "skill");
  const std::string skills = (dir / ".claude/skills").string();
  EXPECT_EQ(
      failure({{"op", "mirror_write"},
               {"root", skills},
               {"files", {{{"path", "tool/notes.md"}, {"content", "x"}}}}}),
      "korunan dosya aynadan yazılmaz (Claude Code ayarı / kancası / skill’i): tool/notes.md");
  EXPECT_EQ(
      failure({{"op", "mirror_delete"}, {"root", skills}, {"paths", {"tool/notes.md"}}}),
      "korunan dosya aynadan silinmez (Claude Code ayarı / kancası / skill’i): tool/notes.md");
  // Through a link, the place the entry really lands decides.
  fs::create_directories(dir / "apps/core/src/approvals");
  fs::create_symlink(dir / "apps/core/src/approvals", dir / "x");
  EXPECT_EQ(failure({{"op", "mirror_write"},
                     {"root", root()},
                     {"files", {{{"path", "x/new/deeper.md"}, {"content", "x"}}}}}),
            "korunan dosya aynadan yazılmaz (velmoran onay / izin / cihaz kodu): x/new/deeper.md");
  EXPECT_FALSE(fs::exists(dir / "apps/core/src/approvals/new"));
  EXPECT_EQ(dir.read(".claude/skills/tool/notes.md"), "skill");
  EXPECT_EQ(dir.read("node.md"), "secret");
  // Reading stays allowed, as before.
  EXPECT_EQ(run({{"op", "mirror_read"},
                 {"root", skills},
                 {"paths", {"tool/notes.md"}}})["files"][0]["content"],
            "skill");
}

// Notes named as an agent's skill files are plain notes here; a
// batch that meets a protected one part way keeps what it wrote before.
TEST_F(MirrorTest, NotesNamedLikeAgentFilesAreNotes) {
  for (const char* path : {"Skill.md", "sub/SKILL.md"}) {
    EXPECT_EQ(run({{"op", "mirror_write"},
                   {"root", root()},
                   {"files", {{{"path", path}, {"content", "not"}}}}})["written"],
              1)
        << path;
    EXPECT_EQ(dir.read(path), "not");
  }
  EXPECT_EQ(run({{"op", "mirror_delete"},
                 {"root", root()},
                 {"paths", {"Skill.md", "sub/SKILL.md"}}})["deleted"],
            2);
  fs::create_directories(dir / "v/.claude/skills");
  fs::create_symlink(dir / "v/.claude/skills", dir / "skills");
  EXPECT_EQ(failure({{"op", "mirror_write"},
                     {"root", root()},
                     {"files",
                      {{{"path", "first.md"}, {"content", "1"}},
                       {{"path", "skills/SKILL.md"}, {"content", "2"}},
                       {{"path", "third.md"}, {"content", "3"}}}}}),
            "korunan dosya aynadan yazılmaz (Claude Code ayarı / kancası / skill’i): "
            "skills/SKILL.md");
  EXPECT_EQ(dir.read("first.md"), "1");
  EXPECT_FALSE(fs::exists(dir / "third.md"));
}

// What a user named like a temporary file stays; the writer's own temporaries of cut writes go
// at the next write of that note, and at any listing or sweep of the vault.
TEST_F(MirrorTest, OnlyTheWritersOwnCutTemporariesAreRemoved) {
  const std::vector<std::string> users = {
      "Plan.md.20240101.tmp",      "Plan.md.99999.backup.tmp",         "Plan.md.999999999.tmp",
      "Plan.md.999999999.XYZ.tmp", "notes.txt.999999999.0011aabb.tmp", "Plan.md.bak"};
  for (const auto& name : users) dir.write(name, "user");
  dir.write("Plan.md", "old");
  dir.write("Plan.md.999999999.0011aabb.tmp", "cut");
  dir.write("sub/Other.md.999999998.00ff00ff.tmp", "cut");
  dir.write("img/pic.png.999999997.12345678.tmp", "cut");
  dir.write(".hidden/x.md.999999996.12345678.tmp", "not walked");
  EXPECT_EQ(run({{"op", "mirror_write"},
                 {"root", root()},
                 {"files", {{{"path", "Plan.md"}, {"content", "new"}}}}})["written"],
            1);
  EXPECT_EQ(dir.read("Plan.md"), "new");
  EXPECT_FALSE(fs::exists(dir / "Plan.md.999999999.0011aabb.tmp"));
  EXPECT_TRUE(fs::exists(dir / "sub/Other.md.999999998.00ff00ff.tmp"));
  run({{"op", "mirror_list"}, {"root", root()}});
  EXPECT_FALSE(fs::exists(dir / "sub/Other.md.999999998.00ff00ff.tmp"));
  EXPECT_FALSE(fs::exists(dir / "img/pic.png.999999997.12345678.tmp"));
  for (const auto& name : users) EXPECT_EQ(dir.read(name), "user") << name;
  EXPECT_TRUE(fs::exists(dir / ".hidden/x.md.999999996.12345678.tmp"));

  dir.write("deep/er/A.md.999999999.abcdef01.tmp", "cut");
  EXPECT_EQ(removeCutMirrorWrites(root()), 1u);
  for (const auto& name : users) EXPECT_EQ(dir.read(name), "user") << name;
}

TEST_F(MirrorTest, AWriteKeepsTheModeOfTheNoteItReplaces) {
  dir.write("private.md", "old");
  dir.write("shared.md", "old");
  fs::permissions(dir / "private.md", fs::perms(0600));
  fs::permissions(dir / "shared.md", fs::perms(0660));
  const mode_t before = ::umask(022);  // would give 0644 to a new file, and strips group write
  run({{"op", "mirror_write"},
       {"root", root()},
       {"files",
        {{{"path", "private.md"}, {"content", "new"}},
         {{"path", "shared.md"}, {"content", "new"}},
         {{"path", "fresh.md"}, {"content", "new"}}}}});
  ::umask(before);
  EXPECT_EQ(test::modeOf(dir / "private.md"), 0600u);
  EXPECT_EQ(test::modeOf(dir / "shared.md"), 0660u);
  EXPECT_EQ(test::modeOf(dir / "fresh.md"), 0644u);  // a new note: the platform's default
  EXPECT_EQ(dir.read("private.md"), "new");
}

TEST(MirrorSchema, FirstProblemInTheStandardTexts) {
  const auto schema = mirrorCallSchema();
  auto problem = [&](const Json& call) {
    auto r = schema.parse(call, schema::Texts::Standard);
    return r.ok ? std::string("(ok)") : r.problem;
  };
  const std::string ops =
      "Invalid discriminator value. Expected 'mirror_list' | 'mirror_read_bin' | "
      "'mirror_write_bin' | 'mirror_vaults' | 'mirror_read' | 'mirror_write' | 'mirror_delete'";
  EXPECT_EQ(problem(Json::object()), ops);
  EXPECT_EQ(problem({{"op", "mirror_nope"}}), ops);
  EXPECT_EQ(problem({{"op", "mirror_list"}}), "Invalid input: expected string, received undefined");
  EXPECT_EQ(problem({{"op", "mirror_list"}, {"root", ""}}),
            "Too small: expected string to have >=1 characters");
  EXPECT_EQ(problem({{"op", "mirror_list"}, {"root", "/r"}, {"attachments", "yes"}}),
            "Invalid input: expected boolean, received string");
  EXPECT_EQ(problem({{"op", "mirror_read"}, {"root", "/r"}, {"paths", Json::array()}}),
            "Too small: expected array to have >=1 items");
  Json many = Json::array();
  for (int i = 0; i < 11; ++i) many.push_back("a.png");
  EXPECT_EQ(problem({{"op", "mirror_read_bin"}, {"root", "/r"}, {"paths", many}}),
            "Too big: expected array to have <=10 items");
  many.push_back(std::string(1025, 'a'));
  EXPECT_EQ(problem({{"op", "mirror_read"}, {"root", "/r"}, {"paths", many}}),
            "Too big: expected string to have <=1024 characters");
  // Characters, not bytes: 524288 of a two-byte letter pass, one more fails.
  std::string content;
  for (std::size_t i = 0; i < MIRROR_MAX_FILE_BYTES; ++i) content += "ş";
  EXPECT_EQ(problem({{"op", "mirror_write"},
                     {"root", "/r"},
                     {"files", {{{"path", "a.md"}, {"content", content}}}}}),
            "(ok)");
  EXPECT_EQ(problem({{"op", "mirror_write"},
                     {"root", "/r"},
                     {"files", {{{"path", "a.md"}, {"content", content + "x"}}}}}),
            "Too big: expected string to have <=524288 characters");
  EXPECT_EQ(problem({{"op", "mirror_write"},
                     {"root", "/r"},
                     {"files", {{{"path", "a.md"}, {"content", nullptr}}}}}),
            "Invalid input: expected string, received null");
  auto vaults = schema.parse({{"op", "mirror_vaults"}, {"root", 5}}, schema::Texts::Standard);
  ASSERT_TRUE(vaults.ok);
  EXPECT_EQ(vaults.value, Json({{"op", "mirror_vaults"}}));
}

TEST(MirrorVaults, DiscoveryAcrossConfigFiles) {
  test::TempDir home;
  test::TempDir vaults;
  for (const char* name : {"beta", "Alpha", "open1", "dup"}) fs::create_directories(vaults / name);
  const std::string v = vaults.path().string();
  home.write(".config/obsidian/obsidian.json",
             R"({"vaults":{"1":{"path":")" + v + R"(/beta"},"2":{"path":")" + v +
                 R"(/Alpha","open":"yes"},"3":{"path":")" + v +
                 R"(/open1","open":true},"4":{"path":"relative/x"},"5":{"path":")" + v +
                 R"(/missing"},"6":{"path":")" + v + R"(/dup"}}})");
  home.write(".var/app/md.obsidian.Obsidian/config/obsidian/obsidian.json", "not json");
  home.write("snap/obsidian/current/.config/obsidian/obsidian.json",
             R"({"vaults":[{"path":")" + v + R"(/dup","open":true}]})");
  proc::Env env;  // XDG_CONFIG_HOME unset: ~/.config
  auto found = obsidianVaults(env, home.path().string());
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.name + (f.open ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"open1*", "Alpha", "beta", "dup"}));
  EXPECT_TRUE(obsidianVaults(env, (home / "nobody").string()).empty());
  EXPECT_TRUE(parseObsidianConfig("\xEF\xBB\xBF{\"vaults\":{}}").empty());
}

TEST(MirrorEngine, CallsRunOnThePoolAndAnswerOnTheIoThread) {
  test::TempDir dir;
  dir.write("n.md", "note");
  boost::asio::io_context io;
  auto engine = makeMirrorEngine(io, {});
  auto checked = engine->validate({{"op", "mirror_list"}, {"root", dir.path().string()}});
  ASSERT_TRUE(checked.ok) << checked.problem;
  const auto ioThread = std::this_thread::get_id();
  std::optional<office::Outcome> outcome;
  engine->execute(checked.value, [&](office::Outcome out) {
    EXPECT_EQ(std::this_thread::get_id(), ioThread);
    outcome = std::move(out);
  });
  EXPECT_FALSE(outcome);  // nothing answered inline
  io.run();
  ASSERT_TRUE(outcome && outcome->ok) << (outcome ? outcome->error : "");
  EXPECT_EQ(outcome->data["files"][0]["path"], "n.md");
  engine->execute({{"op", "mirror_list"}, {"root", "rel"}},
                  [&](office::Outcome out) { outcome = std::move(out); });
  io.restart();
  io.run();
  EXPECT_EQ(outcome->error, "ayna klasörü mutlak yol olmalı");
}

}  // namespace
}  // namespace vm::workspace
