// The Linux platform's parts that need no display: token keeping and XDG paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shell/platform/linux/page_api.h"
#include "shell/platform/linux/secret_store.h"
#include "shell/platform/linux/xdg_paths.h"

namespace vm::shell::linux_ui {
namespace {

namespace fs = std::filesystem;

class FakeKeyring final : public Keyring {
 public:
  explicit FakeKeyring(Outcome outcome, std::map<std::string, std::string>* entries)
      : outcome_(outcome), entries_(entries) {}
  StoreResult store(const std::string& entry, const std::string& secret) override {
    if (outcome_ == Outcome::Stored) (*entries_)[entry] = secret;
    return {outcome_, outcome_ == Outcome::Failed ? "collection is locked" : ""};
  }
  std::optional<std::string> lookup(const std::string& entry) override {
    auto it = entries_->find(entry);
    if (it == entries_->end()) return std::nullopt;
    return it->second;
  }

 private:
  Outcome outcome_;
  std::map<std::string, std::string>* entries_;
};

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vm-secret-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    file_ = dir_ / "sub" / "token.secret";
  }
  void TearDown() override { fs::remove_all(dir_); }

  SecretStore store(Keyring::Outcome outcome) {
    return SecretStore(std::make_unique<FakeKeyring>(outcome, &entries_));
  }

  fs::path dir_;
  fs::path file_;
  std::map<std::string, std::string> entries_;
};

TEST_F(SecretStoreTest, KeyringKeepsTheTokenAndTheFileOnlyNamesTheEntry) {
  auto secrets = store(Keyring::Outcome::Stored);
  ASSERT_FALSE(secrets.protect(file_, "tok-123").has_value());
  const std::string content = readAll(file_);
  EXPECT_EQ(content.find("tok-123"), std::string::npos);
  EXPECT_EQ(content.rfind(std::string(kKeyringMarker), 0), 0u);
  EXPECT_EQ(secrets.unprotect(file_), "tok-123");
  ASSERT_FALSE(secrets.protect(file_, "tok-456").has_value());
  EXPECT_EQ(secrets.unprotect(file_), "tok-456");
  EXPECT_EQ(entries_.size(), 1u);
}

TEST_F(SecretStoreTest, WithoutSecretServiceTheFileHoldsItOwnerOnly) {
  auto secrets = store(Keyring::Outcome::Unavailable);
  ASSERT_FALSE(secrets.protect(file_, "tok-123").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(secrets.unprotect(file_), "tok-123");
  EXPECT_TRUE(entries_.empty());
}

TEST_F(SecretStoreTest, RefusingKeyringIsAnErrorAndLeavesNoFile) {
  auto secrets = store(Keyring::Outcome::Failed);
  auto error = secrets.protect(file_, "tok-123");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->notStarted);
  EXPECT_EQ(error->message, "collection is locked");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SecretStoreTest, UnreadableOrForeignFilesGiveNothing) {
  auto secrets = store(Keyring::Outcome::Stored);
  EXPECT_FALSE(secrets.unprotect(file_).has_value());  // missing
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << "AQAAANCMnd8BFdERjHoAwE";  // some other program's bytes
  EXPECT_FALSE(secrets.unprotect(file_).has_value());
  std::ofstream(file_) << kKeyringMarker << "/no/such/entry";
  EXPECT_FALSE(secrets.unprotect(file_).has_value());
}

EnvLookup envOf(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(XdgPaths, ConfigHomeFollowsTheBaseDirectoryRules) {
  EXPECT_EQ(xdgConfigHome(envOf({{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/h"}})),
            fs::path("/x/conf"));
  EXPECT_EQ(xdgConfigHome(envOf({{"XDG_CONFIG_HOME", "rel/conf"}, {"HOME", "/h"}})),
            fs::path("/h/.config"));
  EXPECT_EQ(xdgConfigHome(envOf({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})),
            fs::path("/h/.config"));
}

TEST(XdgPaths, ResourceFolderIsTheOverrideOrTheExecutablesFolder) {
  EXPECT_EQ(resourceFolder(envOf({{"VELMORAN_RESOURCE_DIR", "/opt/vm"}})), fs::path("/opt/vm"));
  const auto own = resourceFolder(envOf({}));
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(fs::exists(*own / "test_shell_linux_parts"));
}

TEST(PageApi, EventPayloadReachesThePageAsAJsonTextLiteral) {
  const std::string script =
      deliverEventScript("cursor-update", R"({"x":1,"label":"\");alert(1);//"})");
  EXPECT_NE(
      script.find(R"(__deliver("cursor-update","{\"x\":1,\"label\":\"\\\");alert(1);//\"}"))"),
      std::string::npos)
      << script;
  EXPECT_EQ(replyError("yok"), R"({"ok":false,"error":"yok"})");
  EXPECT_EQ(replyOk(R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
}

}  // namespace
}  // namespace vm::shell::linux_ui

namespace vm::shell::linux_ui {
namespace {

TEST(PageApi, OriginOfAnAddress) {
  EXPECT_EQ(originOf("velmoran://localhost/pair.html"), "velmoran://localhost");
  EXPECT_EQ(originOf("https://ofis.example:8443/app?x=1"), "https://ofis.example:8443");
  EXPECT_EQ(originOf("http://127.0.0.1:9#a"), "http://127.0.0.1:9");
  EXPECT_EQ(originOf("about:blank"), "");
  EXPECT_NE(originOf("https://ofis.example.evil/app"), originOf("https://ofis.example/app"));
}

}  // namespace
}  // namespace vm::shell::linux_ui
