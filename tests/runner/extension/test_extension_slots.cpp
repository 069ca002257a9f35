#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/crypto/crypto.h"
#include "runner/extension/extension_slots.h"
#include "support/temp_dir.h"

namespace vm::extension {
namespace {

namespace fs = std::filesystem;

class ExtensionSlots : public ::testing::Test {
 protected:
  void SetUp() override { root_ = temp_.path(); }

  std::string extension(const std::string& name, const std::string& manifest) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json", std::ios::binary) << manifest;
    return dir.string();
  }

  std::string failure(const std::string& dir,
                      const std::optional<std::vector<std::string>>& denied = {}) {
    try {
      validateExtensionSlot("slot", dir, denied);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<accepted>";
  }

  vm::test::TempDir temp_;
  fs::path root_;
};

TEST_F(ExtensionSlots, ValidManifestBecomesASlot) {
  const std::string dir = extension(
      "good",
      R"({"manifest_version":3.0,"name":"  Helper  ","version":7,"permissions":["tabs",{"x":1},"nativemessaging"],"host_permissions":["https://*/*"]})");
  const ExtensionSlot slot = validateExtensionSlot("s1", dir + "/");
  EXPECT_EQ(slot.dir, dir);
  EXPECT_EQ(slot.name, "Helper");
  EXPECT_EQ(slot.version, "0.0.0");
  EXPECT_EQ(slot.manifestVersion, 3);
  EXPECT_EQ(slot.permissions, (std::vector<std::string>{"tabs", "nativemessaging", "https://*/*"}));
  EXPECT_EQ(
      toJson(slot).dump(),
      R"({"id":"s1","dir":")" + dir +
          R"(","name":"Helper","version":"0.0.0","manifestVersion":3,"permissions":["tabs","nativemessaging","https://*/*"]})");
  EXPECT_EQ(
      validateExtensionSlot("blank", extension("b", R"({"manifest_version":2,"name":" "})")).name,
      "blank");
}

TEST_F(ExtensionSlots, RelativeFolderIsMadeAbsolute) {
  extension("rel", R"({"manifest_version":2})");
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  const ExtensionSlot slot = validateExtensionSlot("r", "./x/../rel");
  fs::current_path(before);
  EXPECT_EQ(slot.dir, (root_ / "rel").string());
}

TEST_F(ExtensionSlots, UnsupportedManifestVersionsShowTheirValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"manifest_version":1})", "1"},
      {R"({"manifest_version":"3"})", "3"},
      {R"({"manifest_version":2.5})", "2.5"},
      {R"({"manifest_version":null})", "null"},
      {R"({"manifest_version":[1,null,"a"]})", "1,,a"},
      {R"({"manifest_version":{}})", "[object Object]"},
      {R"({"name":"x"})", "undefined"},
      {R"([3])", "undefined"},
      {R"(true)", "undefined"},
  };
  int n = 0;
  for (const auto& [manifest, shown] : cases) {
    SCOPED_TRACE(manifest);
    const std::string dir = extension("v" + std::to_string(n++), manifest);
    EXPECT_EQ(failure(dir), std::string("Desteklenmeyen manifest_version (") + shown + "): " + dir +
                                "/manifest.json");
  }
}

TEST_F(ExtensionSlots, FileSystemAndJsonFailures) {
  EXPECT_NE(failure((root_ / "missing").string()).find("ENOENT"), std::string::npos);
  const fs::path file = root_ / "plain.txt";
  std::ofstream(file) << "x";
  EXPECT_NE(failure(file.string()).find("ENOTDIR"), std::string::npos);
  fs::create_directories(root_ / "empty");
  EXPECT_EQ(
      failure((root_ / "empty").string()),
      "ENOENT: no such file or directory, open '" + (root_ / "empty").string() + "/manifest.json'");
  // A folder opens but cannot be read: the step that failed is named.
  fs::create_directories(root_ / "folder" / "manifest.json");
  EXPECT_EQ(failure((root_ / "folder").string()),
            "EISDIR: is a directory, read '" + (root_ / "folder").string() + "/manifest.json'");
  const std::string bom = extension("bom", "\xEF\xBB\xBF{\"manifest_version\":3}");
  EXPECT_EQ(failure(bom).find("Desteklenmeyen"), std::string::npos);
  EXPECT_NE(failure(bom), "<accepted>");
  EXPECT_NE(failure(extension("null", "null")), "<accepted>");
}

TEST_F(ExtensionSlots, DeniedPermissions) {
  EXPECT_EQ(failure(extension("a", R"({"manifest_version":3,"host_permissions":["<all_urls>"]})")),
            "Eklenti izni engellendi (slot): <all_urls>");
  EXPECT_EQ(failure(extension("b", R"({"manifest_version":3,"permissions":["debugger"]})")),
            "Eklenti izni engellendi (slot): debugger");
  const std::string both = extension(
      "c",
      R"({"manifest_version":3,"host_permissions":["<all_urls>"],"permissions":["nativeMessaging"]})");
  EXPECT_EQ(failure(both), "Eklenti izni engellendi (slot): nativeMessaging");
  EXPECT_EQ(failure(both, std::vector<std::string>{}), "<accepted>");
  EXPECT_EQ(failure(both, std::vector<std::string>{"tabs"}), "<accepted>");
}

TEST_F(ExtensionSlots, RegistryOrderAndChromiumArguments) {
  ExtensionSlotRegistry registry;
  EXPECT_TRUE(registry.chromiumArgs().empty());
  registry.registerSlot({"A", "/x/a", "A", "1", 3, {}});
  registry.registerSlot({"B", "/x/b,c", "B", "1", 3, {}});
  registry.registerSlot({"A", "/x/a2", "A2", "1", 3, {}});
  registry.registerSlot({"C", "/x/a2", "C", "1", 3, {}});
  ASSERT_EQ(registry.list().size(), 3u);
  EXPECT_EQ(registry.list()[0].name, "A2");
  EXPECT_EQ(registry.chromiumArgs(),
            (std::vector<std::string>{"--disable-extensions-except=/x/a2,/x/b,c,/x/a2",
                                      "--load-extension=/x/a2,/x/b,c,/x/a2"}));
}

}  // namespace
}  // namespace vm::extension
