#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/text/jstext.h"
#include "runner/device/device_action.h"
#include "runner/device/exec_helpers.h"
#include "runner/device/executors.h"
#include "support/temp_dir.h"

namespace vm::device {
namespace {
namespace fs = std::filesystem;
using testing::run;

class FileActions : public ::testing::Test {
 protected:
  vm::test::TempDir temp_;

  void SetUp() override {
    home_ = temp_.path();
    context_.home = home_.string();
  }

  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel, std::ios::binary) << data;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(home_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::Outcome act(const std::string& name, const Json& params) {
    DeviceActionParse p = parseDeviceAction(name, params);
    EXPECT_TRUE(p.action) << p.problem;
    return run(*p.action, context_);
  }

  fs::path home_;
  ExecContext context_;
};

TEST_F(FileActions, ReadFileTextTruncatedAndBinary) {
  put("a.txt", "merhaba \xff dünya");
  auto r = act("read_file", {{"path", "a.txt"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["path"], (home_ / "a.txt").string());
  EXPECT_EQ(r.data["size"], 16);
  EXPECT_EQ(r.data["truncated"], false);
  EXPECT_EQ(r.data["content"], "merhaba \xEF\xBF\xBD dünya");

  put("big.txt", std::string(3 * 1000 * 1000, 'x'));
  r = act("read_file", {{"path", "~/big.txt"}});
  EXPECT_EQ(r.data["size"], 3000000);
  EXPECT_EQ(r.data["truncated"], true);
  EXPECT_EQ(r.data["content"].get<std::string>().size(), 1048576u);

  r = act("read_file", {{"path", home_.string() + "/big.txt"}, {"maxBytes", 10}});
  EXPECT_EQ(r.data["content"], "xxxxxxxxxx");
  EXPECT_EQ(r.data["truncated"], true);

  put("exact.txt", "12345");
  r = act("read_file", {{"path", "exact.txt"}, {"maxBytes", 5}});
  EXPECT_EQ(r.data["truncated"], false);

  std::string bin(1024, 'a');
  bin[700] = '\0';
  put("b.bin", bin + std::string(5000, 'b'));
  r = act("read_file", {{"path", "b.bin"}});
  EXPECT_EQ(r.data, Json({{"path", (home_ / "b.bin").string()},
                          {"size", 6024},
                          {"binary", true},
                          {"note", "ikili dosya; içerik gösterilmedi"}}));
  // A zero byte past the limit is not seen.
  r = act("read_file", {{"path", "b.bin"}, {"maxBytes", 100}});
  EXPECT_EQ(r.data["content"], std::string(100, 'a'));
}

TEST_F(FileActions, ReadFileFailures) {
  auto r = act("read_file", {{"path", "missing.txt"}});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("No such file"), std::string::npos) << *r.error;
  fs::create_directory(home_ / "dir");
  r = act("read_file", {{"path", "dir"}});
  EXPECT_EQ(r.error.value_or(""), (home_ / "dir").string() + " bir dosya değil");
}

TEST_F(FileActions, ReadFileRefusesTheNodesSecrets) {
  put("cfg/dugum.json", "{\"token\":\"s3cret\"}");
  put("cfg/api-keys.json", "{}");
  fs::create_symlink(home_ / "cfg" / "dugum.json", home_ / "alias.json");
  fs::create_hard_link(home_ / "cfg" / "dugum.json", home_ / "hard.json");
  fs::create_directory_symlink(home_ / "cfg", home_ / "cfglink");
  context_.secretFiles = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      (home_ / "cfg/dugum.json").string(), (home_ / "cfg/api-keys.json").string(),
      (home_ / "cfg/extension-bridge.json").string()});
  for (const char* path : {"cfg/dugum.json", "~/cfg/../cfg/api-keys.json", "alias.json",
                           "hard.json", "cfglink/dugum.json", "cfg/extension-bridge.json"}) {
    SCOPED_TRACE(path);
    auto r = act("read_file", {{"path", path}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("düğümün kendi gizli dosyası okunamaz: ", 0), 0u) << *r.error;
  }
  put("cfg/other.json", "{}");
  EXPECT_FALSE(act("read_file", {{"path", "cfg/other.json"}}).error);
}

TEST_F(FileActions, ListDirKindsSizesAndCut) {
  put("d/file.txt", "12345");
  fs::create_directory(home_ / "d" / "sub");
  fs::create_symlink(home_ / "d" / "sub", home_ / "d" / "link");
  auto r = act("list_dir", {{"path", "d"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["path"], (home_ / "d").string());
  EXPECT_EQ(r.data["total"], 3);
  std::map<std::string, Json> byName;
  for (const auto& e : r.data["entries"]) byName[e["name"]] = e;
  EXPECT_EQ(byName["file.txt"], Json({{"name", "file.txt"}, {"kind", "dosya"}, {"size", 5}}));
  EXPECT_EQ(byName["sub"], Json({{"name", "sub"}, {"kind", "klasör"}, {"size", nullptr}}));
  EXPECT_EQ(byName["link"], Json({{"name", "link"}, {"kind", "diğer"}, {"size", nullptr}}));

  fs::create_directory(home_ / "many");
  for (int i = 0; i < 1200; ++i) std::ofstream(home_ / "many" / std::to_string(i));
  r = act("list_dir", {{"path", "many"}});
  EXPECT_EQ(r.data["total"], 1200);
  EXPECT_EQ(r.data["entries"].size(), 500u);

  r = act("list_dir", {{"path", "nope"}});
  EXPECT_TRUE(r.error);
}

// The listing is written as text for the answer frame: the same bytes dump() writes for the
// object built value by value, names that need escapes or repair included.
TEST_F(FileActions, ListDirTextIsTheDumpOfItsValue) {
  const std::vector<std::string> files = {"plain.txt",   "q\"uote", "back\\slash", "ctl\x01\t",
                                          "bad\xff\xfe", "çğış.md", "<script>"};
  for (std::size_t i = 0; i < files.size(); ++i) put("d/" + files[i], std::string(i * 7, 'x'));
  fs::create_directory(home_ / "d" / "sub dir");
  fs::create_symlink("plain.txt", home_ / "d" / "link");
  ASSERT_EQ(::mkfifo((home_ / "d" / "fifo").c_str(), 0600), 0);

  context_.prewrite = true;
  auto written = act("list_dir", {{"path", "~/d/"}});
  ASSERT_FALSE(written.error) << *written.error;
  ASSERT_TRUE(written.data.is_binary());
  context_.prewrite = false;
  auto value = act("list_dir", {{"path", "~/d/"}});
  ASSERT_FALSE(value.error) << *value.error;

  // What each name should read, built value by value; the order is the folder's own.
  std::map<std::string, Json> byName;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = js::toWellFormed(files[i]);
    byName[name] = Json({{"name", name}, {"kind", "dosya"}, {"size", i * 7}});
  }
  byName["sub dir"] = Json({{"name", "sub dir"}, {"kind", "klasör"}, {"size", nullptr}});
  for (const char* other : {"link", "fifo"})
    byName[other] = Json({{"name", other}, {"kind", "diğer"}, {"size", nullptr}});
  Json entries = Json::array();
  for (const auto& e : value.data["entries"]) entries.push_back(byName.at(e["name"]));
  ASSERT_EQ(entries.size(), files.size() + 3);
  Json expected = Json::object();
  expected["path"] = (home_ / "d").string();
  expected["total"] = static_cast<std::int64_t>(files.size() + 3);
  expected["entries"] = entries;
  EXPECT_EQ(json::dump(written.data), json::dump(expected));
  EXPECT_EQ(value.data, expected);
  // The repaired name reads back as the replacement character.
  EXPECT_NE(json::dump(written.data).find("bad\uFFFD"), std::string::npos);
}

TEST_F(FileActions, WriteFileNewOverwriteAndParents) {
  auto r = act("write_file", {{"path", "x/y/ç.txt"}, {"content", "şey"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data,
            Json({{"path", (home_ / "x/y/ç.txt").string()}, {"bytes", 4}, {"overwritten", false}}));
  EXPECT_EQ(get("x/y/ç.txt"), "şey");

  r = act("write_file", {{"path", "x/y/ç.txt"}, {"content", "new"}});
  EXPECT_EQ(r.error.value_or(""),
            (home_ / "x/y/ç.txt").string() + " zaten var; üstüne yazmak için overwrite: true ver");
  r = act("write_file", {{"path", "x/y/ç.txt"}, {"content", "new"}, {"overwrite", false}});
  EXPECT_TRUE(r.error);
  EXPECT_EQ(get("x/y/ç.txt"), "şey");

  r = act("write_file", {{"path", "x/y/ç.txt"}, {"content", "new"}, {"overwrite", true}});
  EXPECT_EQ(r.data["overwritten"], true);
  EXPECT_EQ(get("x/y/ç.txt"), "new");
}

TEST_F(FileActions, WriteFileProtectsLinterConfigs) {
  auto r = act("write_file", {{"path", "tsconfig.json"}, {"content", "{}"}});
  ASSERT_FALSE(r.error) << *r.error;  // creating is fine
  context_.approved = true;
  r = act("write_file", {{"path", "tsconfig.json"}, {"content", "{\"x\":1}"}, {"overwrite", true}});
  EXPECT_EQ(r.error.value_or(""), "mevcut TypeScript yapılandırması üzerine yazılamaz: " +
                                      (home_ / "tsconfig.json").string() +
                                      " (ilk kez oluşturma dışında korunur)");
  EXPECT_EQ(get("tsconfig.json"), "{}");

  fs::create_symlink(home_ / "tsconfig.json", home_ / "innocent.txt");
  r = act("write_file", {{"path", "innocent.txt"}, {"content", "x"}, {"overwrite", true}});
  EXPECT_EQ(r.error.value_or(""),
            "sembolik bağ mevcut TypeScript yapılandırması dosyasını hedeflediği için yazılamaz: " +
                (home_ / "innocent.txt").string());
  fs::create_symlink(home_ / "gone", home_ / "broken.txt");
  r = act("write_file", {{"path", "broken.txt"}, {"content", "x"}, {"overwrite", true}});
  EXPECT_EQ(r.error.value_or(""), "kırık veya çözülemeyen sembolik bağ üzerine yazılamaz: " +
                                      (home_ / "broken.txt").string());
  EXPECT_EQ(get("tsconfig.json"), "{}");
}

TEST_F(FileActions, WriteFileRealPathReachesProtectedConfig) {
  fs::create_directories(home_ / ".claude");
  fs::create_symlink(home_ / ".claude", home_ / "cfg");
  put(".claude/settings.json", "{}");
  fs::create_symlink(home_ / ".claude" / "settings.json", home_ / "plain.json");
  const std::string refusal =
      "Kalıcı yasak (onay sistemi: Claude Code ayarı / kancası / skill’i): kullanıcı onayı "
      "gerekli.";
  for (const char* path : {"cfg/settings.json", "plain.json", "cfg/hooks/new.sh"}) {
    SCOPED_TRACE(path);
    auto r = act("write_file", {{"path", path}, {"content", "x"}, {"overwrite", true}});
    EXPECT_EQ(r.error.value_or(""), refusal);
  }
  EXPECT_EQ(get(".claude/settings.json"), "{}");
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "hooks"));

  context_.approved = true;  // the user's approval lets it through
  auto r =
      act("write_file", {{"path", "cfg/settings.json"}, {"content", "x"}, {"overwrite", true}});
  EXPECT_FALSE(r.error) << r.error.value_or("");
  EXPECT_EQ(get(".claude/settings.json"), "x");
}

TEST_F(FileActions, NativeActionsWithoutExecutors) {
  EXPECT_EQ(act("screenshot", Json()).error.value_or(""), "ekran görüntüsü bu düğümde yok");
  EXPECT_EQ(act("open_url", {{"url", "https://example.com"}}).error.value_or(""),
            "adres açma bu düğümde yok");
  EXPECT_EQ(act("desktop_act", {{"type", "click"}}).error.value_or(""),
            "masaüstü kontrol sürücüsü bu düğümde yok");
}

TEST_F(FileActions, NativeActionsPassThrough) {
  Json sentParams;
  context_.native.openUrl = [](const std::string&, ResultCallback done) { done(Json(), nullptr); };
  context_.native.desktopAct = [&](const Json& params, ResultCallback done) {
    sentParams = params;
    std::thread([done] {
      done(Json{{"ok", true}, {"action", "click"}, {"x", 1}, {"y", 2}}, nullptr);
    }).detach();  // answers from another thread, as the bridge client may
  };
  auto r = act("open_url", {{"url", "https://example.com/a"}});
  EXPECT_EQ(r.data, Json({{"opened", "https://example.com/a"}}));
  r = act("desktop_act", {{"type", "click"}, {"x", 1}, {"y", 2}, {"junk", 1}});
  EXPECT_EQ(r.data, Json({{"ok", true}, {"action", "click"}, {"x", 1}, {"y", 2}}));
  EXPECT_EQ(sentParams, Json({{"type", "click"}, {"x", 1}, {"y", 2}}));
}

}  // namespace
}  // namespace vm::device
