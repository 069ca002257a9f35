#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <sstream>

#include "runner/base/log.h"
#include "runner/run.h"
#include "runner/sweep/sweep.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace vm::runner {
namespace {

using vm::test::TempDir;

struct FakeLink : OfficeLink {
  void start() override {
    ++starts;
    if (startError) throw std::invalid_argument(*startError);
  }
  void stop() override { ++stops; }
  void shutdown(std::function<void()> done) override { shutdownDone = std::move(done); }
  std::size_t runningTurns() const override { return turns; }

  int starts = 0, stops = 0;
  std::size_t turns = 0;
  std::optional<std::string> startError;
  std::function<void()> shutdownDone;
};

struct FakeBridge : ExtensionBridgeHandle {
  std::string url() const override { return "http://127.0.0.1:18792"; }
  std::string wsUrl() const override { return "ws://127.0.0.1:18792/v1/ws"; }
  std::string token() const override { return std::string(48, 'a'); }
  void close(std::function<void()> done) override {
    ++closes;
    done();
  }
  void browserRead(device::ResultCallback) override {}
  void browserAct(const Json&, device::ResultCallback) override {}
  int closes = 0;
};

device::NativeExecutors fakeDesktop() {
  device::NativeExecutors native;
  native.openUrl = [](const std::string&, device::ResultCallback) {};
  return native;
}

class EntryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    vm::log::setSink([this](const std::string& line) { logged.push_back(*vm::json::parse(line)); });
    configPath = dir / "cfg/node.json";
    writeConfig(R"({"panelUrl":"https://o.example","deviceId":"d1","token":"t1"})");
    inputs.configPath = configPath;
    inputs.home = "/home/u";
  }
  void TearDown() override { vm::log::setSink(nullptr); }

  void writeConfig(const std::string& text) { dir.write("cfg/node.json", text); }

  RunSeams seams() {
    RunSeams s;
    s.desktopBridge =
        [this](const DesktopBridgeConfig& config) -> std::optional<device::NativeExecutors> {
      desktopConfigs.push_back(config);
      if (desktopError) throw std::runtime_error(*desktopError);
      return fakeDesktop();
    };
    s.startBridge = [this](std::int64_t port) -> std::shared_ptr<ExtensionBridgeHandle> {
      ports.push_back(port);
      if (bridgeFailures > 0) {
        --bridgeFailures;
        throw std::runtime_error("listen EADDRINUSE");
      }
      return bridge;
    };
    s.makeLink = [this](const RunSettings& settings,
                        LinkParts parts) -> std::unique_ptr<OfficeLink> {
      linkSettings = settings;
      this->parts = std::move(parts);
      auto fake = std::make_unique<FakeLink>();
      link = fake.get();
      link->turns = 1;
      link->startError = linkStartError;
      return fake;
    };
    s.detectClis = [] {
      return std::vector<DetectedCli>{{"claude", "2.0.1", false, std::nullopt}};
    };
    s.chromiumFound = [] { return false; };
    s.scheduler = scheduler;
    s.defaultSignal = [this](int signal) { defaultSignals.push_back(signal); };
    return s;
  }

  std::optional<int> start() {
    runner = std::make_unique<Runner>(io, inputs, seams(), err,
                                      [this](int code) { finished.push_back(code); });
    return runner->start();
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : logged) out.push_back(line["msg"].get<std::string>());
    return out;
  }

  bool bridgeFileExists() const {
    return std::filesystem::exists(
        std::filesystem::symlink_status(dir / "cfg/extension-bridge.json"));
  }

  TempDir dir;
  std::filesystem::path configPath;
  RunInputs inputs;
  boost::asio::io_context io;
  std::ostringstream err;
  std::vector<Json> logged;
  std::vector<int> finished;
  std::vector<std::int64_t> ports;
  std::vector<DesktopBridgeConfig> desktopConfigs;
  std::vector<int> defaultSignals;
  std::shared_ptr<vm::testing::ManualScheduler> scheduler =
      std::make_shared<vm::testing::ManualScheduler>();
  std::optional<std::string> desktopError;
  std::optional<std::string> linkStartError;
  int bridgeFailures = 0;
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  FakeLink* link = nullptr;
  RunSettings linkSettings;
  LinkParts parts;
  std::unique_ptr<Runner> runner;
};

TEST_F(EntryRun, NotPairedEndsWithOneAndSaysHowToPair) {
  writeConfig(R"({"panelUrl":"https://o.example","deviceId":"d1"})");
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(err.str(), "Eşli değil. Önce: velmoran-node pair --url <panel> --code <kod>\n(" +
                           configPath.string() + ")\n");
  EXPECT_TRUE(ports.empty());
  EXPECT_FALSE(bridgeFileExists());
}

TEST_F(EntryRun, TurnLimitTable) {
  struct Case {
    std::optional<std::string> option;
    std::string fileValue;     // JSON text, or empty for absent
    std::optional<int> turns;  // nullopt: refused with exit code 2
  };
  const std::vector<Case> cases = {
      {"0", "", std::nullopt},
      {"17", "", std::nullopt},
      {"2.5", "", std::nullopt},
      {"abc", "", std::nullopt},
      {"", "", std::nullopt},
      {"-1", "", std::nullopt},
      {"16", "", 16},
      {" 16 ", "", 16},
      {"0x3", "", 3},
      {"1", "9", 1},
      {std::nullopt, "", 2},
      {std::nullopt, "null", 2},
      {std::nullopt, "5", 5},
      {std::nullopt, "\"7\"", 7},
      {std::nullopt, "5.0", 5},
      {std::nullopt, "0", std::nullopt},
      {std::nullopt, "true", std::nullopt},
      {std::nullopt, "\"x\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.value_or("<none>") + " / " + c.fileValue);
    writeConfig(R"({"panelUrl":"https://o.example","deviceId":"d1","token":"t1")" +
                (c.fileValue.empty() ? "" : ",\"maxTurns\":" + c.fileValue) + "}");
    inputs.options.maxTurns = c.option;
    err.str("");
    const auto code = start();
    if (c.turns) {
      EXPECT_EQ(code, std::nullopt);
      EXPECT_EQ(linkSettings.maxTurns, *c.turns);
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(err.str(), "--max-turns 1..16 arasında bir tam sayı olmalı\n");
    }
    runner.reset();
  }
}

TEST_F(EntryRun, SettingsFromOptionsOverTheFile) {
  writeConfig(
      R"({"panelUrl":"https://o.example","deviceId":"d1","token":"t1","workRoot":"/w/../x/",)"
      R"("cardsDir":"/cards","allowTerminal":true})");
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(linkSettings.workRoot, "/x");
  EXPECT_EQ(linkSettings.cardsDir, "/cards");
  EXPECT_TRUE(linkSettings.allowTerminal);  // the option cannot switch the file's permission off
  EXPECT_EQ(linkSettings.config.token(), "t1");
  runner.reset();

  inputs.options = RunOptions{"rel", "3", "/c2", true};
  writeConfig(R"({"panelUrl":"https://o.example","deviceId":"d1","token":"t1"})");
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(linkSettings.workRoot, (std::filesystem::current_path() / "rel").string());
  EXPECT_EQ(linkSettings.cardsDir, "/c2");
  EXPECT_TRUE(linkSettings.allowTerminal);
  runner.reset();

  inputs.options = RunOptions{};
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(linkSettings.workRoot, "/home/u/velmoran/work");
  EXPECT_FALSE(linkSettings.cardsDir);
  EXPECT_FALSE(linkSettings.allowTerminal);
}

TEST_F(EntryRun, StartsLinkAfterLoggingTheOpening) {
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->starts, 1);
  ASSERT_EQ(logged.size(), 1u);
  Json expected = logged[0];
  EXPECT_EQ(
      vm::json::dump(logged[0]).substr(vm::json::dump(logged[0]).find(",\"msg\"")),
      R"(,"msg":"düğüm açılıyor","panelUrl":"https://o.example","workRoot":"/home/u/velmoran/work",)"
      R"("maxTurns":2,"terminal":false,"version":"0.1.0"})");
  EXPECT_EQ(parts.bridge, bridge);
  EXPECT_FALSE(parts.desktop);

  parts.onActivity("yürütüldü · list_dir");
  const auto clis = parts.detectClis();
  EXPECT_EQ(clis.size(), 1u);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"düğüm açılıyor", "yürütüldü · list_dir", "CLI tarandı"}));
  EXPECT_EQ(vm::json::dump(logged[2]["clis"]), R"x(["claude 2.0.1 (giriş yok)"])x");
}

TEST_F(EntryRun, ExtensionBridgePortAndFallback) {
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(ports, (std::vector<std::int64_t>{18792}));
  runner.reset();

  ports.clear();
  inputs.extensionBridgePort = "";
  bridgeFailures = 1;
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(ports, (std::vector<std::int64_t>{0, 0}));
  runner.reset();

  ports.clear();
  inputs.extensionBridgePort = "19000";
  bridgeFailures = 2;
  link = nullptr;
  std::filesystem::remove(dir / "cfg/extension-bridge.json");
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(ports, (std::vector<std::int64_t>{19000, 0}));
  EXPECT_EQ(err.str(), "listen EADDRINUSE\n");
  EXPECT_EQ(link, nullptr);
  EXPECT_FALSE(bridgeFileExists());
}

TEST_F(EntryRun, DesktopBridgeFromTheTwoVariables) {
  inputs.desktopBridgeUrl = " http://127.0.0.1:5000 ";
  inputs.desktopBridgeToken = "  ";
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_TRUE(desktopConfigs.empty());
  EXPECT_FALSE(parts.desktop);
  runner.reset();

  inputs.desktopBridgeToken = "\tabc\n";
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_EQ(desktopConfigs.size(), 1u);
  EXPECT_EQ(desktopConfigs[0].url, "http://127.0.0.1:5000");
  EXPECT_EQ(desktopConfigs[0].token, "abc");
  ASSERT_TRUE(parts.desktop);
  EXPECT_TRUE(parts.desktop->openUrl);
  runner.reset();

  ports.clear();
  std::filesystem::remove(dir / "cfg/extension-bridge.json");
  desktopError = "masaüstü köprüsü yalnız yerel loopback http:// adresine bağlanabilir: x";
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(err.str(), *desktopError + "\n");
  EXPECT_TRUE(ports.empty());
  EXPECT_FALSE(bridgeFileExists());
}

TEST_F(EntryRun, BridgeFileIsPrivateAndNeverFollowsALink) {
  dir.write("elsewhere.txt", "keep");
  std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "cfg/extension-bridge.json");
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(dir.read("elsewhere.txt"), "keep");
  EXPECT_EQ(
      dir.read("cfg/extension-bridge.json"),
      "{\n  \"url\": \"http://127.0.0.1:18792\",\n  \"wsUrl\": \"ws://127.0.0.1:18792/v1/ws\",\n"
      "  \"token\": \"" +
          std::string(48, 'a') + "\"\n}\n");
  EXPECT_EQ(vm::test::modeOf(dir / "cfg/extension-bridge.json"), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "cfg/extension-bridge.json"));
}

// The file is replaced whole through a temporary one; what a killed writer left goes.
TEST_F(EntryRun, BridgeFileReplacesTheOldOneWholeAndClearsDeadWritersTemporaries) {
  dir.write("cfg/extension-bridge.json", "old");
  dir.write("cfg/extension-bridge.json.999999999.0011aabb.tmp", "{\"url\"");
  dir.write("cfg/node.json.999999999.tmp", "{}");
  struct stat old {};
  ASSERT_EQ(::stat((dir / "cfg/extension-bridge.json").c_str(), &old), 0);
  ASSERT_EQ(start(), std::nullopt);
  struct stat now {};
  ASSERT_EQ(::stat((dir / "cfg/extension-bridge.json").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg/extension-bridge.json.999999999.0011aabb.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg/node.json.999999999.tmp"));
}

TEST_F(EntryRun, BridgeFileBesideTheConfigKeepsTheFoldersMode) {
  std::filesystem::permissions(dir / "cfg", std::filesystem::perms(0755));
  dir.write("cfg/extension-bridge.json", "old");
  std::filesystem::permissions(dir / "cfg/extension-bridge.json", std::filesystem::perms(0644));
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(vm::test::modeOf(dir / "cfg/extension-bridge.json"), 0600u);
  EXPECT_NE(dir.read("cfg/extension-bridge.json"), "old");
  EXPECT_EQ(vm::test::modeOf(dir / "cfg"), 0755u);
}

TEST_F(EntryRun, StateLogSkipsRepeatedTexts) {
  ASSERT_EQ(start(), std::nullopt);
  using S = LinkState::Status;
  parts.onState({S::Connecting});
  parts.onState({S::Connecting});
  parts.onState({S::Online, "approve", true});
  parts.onState({S::Online, "approve", true});
  parts.onState({S::Online, "auto", false});
  parts.onState({S::Offline, "read", true, 1000, "refused"});
  parts.onState({S::Offline, "read", true, 2000});
  parts.onState({S::Connecting});
  parts.onState({S::Online, "read", true});
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"düğüm açılıyor", "connecting", "bağlı · Onay kapısı",
                                      "bağlı · Tam otomatik · sert sınır kapalı", "offline",
                                      "connecting", "bağlı · Yalnız oku"}));
  EXPECT_EQ(logged[4]["retryInMs"], 1000);
  EXPECT_EQ(logged[4]["cause"], "refused");
  EXPECT_FALSE(logged[1].contains("retryInMs"));
}

TEST_F(EntryRun, RevocationEndsWithThree) {
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(bridgeFileExists());
  // A bot run's folder: nothing of a revoked node is to run again, so it goes with it.
  const auto botRun = dir / "work/.bots/run-1";
  std::filesystem::create_directories(botRun / "pkg");
  sweep::claimFolder(botRun);
  parts.onState({LinkState::Status::Unauthorized});
  EXPECT_EQ(
      err.str(),
      "Eşleşme iptal edilmiş ya da anahtar geçersiz; yeniden eşle: velmoran-node pair --url … "
      "--code …\n");
  EXPECT_FALSE(bridgeFileExists());  // at once, before anything else
  EXPECT_EQ(link->stops, 0);         // not from inside the link's own report
  io.poll();
  EXPECT_EQ(link->stops, 1);
  EXPECT_EQ(bridge->closes, 1);
  EXPECT_EQ(finished, (std::vector<int>{3}));
  EXPECT_EQ(messages().back(), "unauthorized");
  EXPECT_FALSE(std::filesystem::exists(botRun));

  runner->onSignal(SIGINT);  // too late to change anything
  EXPECT_EQ(finished, (std::vector<int>{3}));
  EXPECT_EQ(link->shutdownDone, nullptr);
}

TEST_F(EntryRun, SignalShutsDownAfterRunningTurnsEnd) {
  ASSERT_EQ(start(), std::nullopt);
  runner->onSignal(SIGTERM);
  EXPECT_EQ(messages().back(), "kapanıyor");
  EXPECT_EQ(vm::json::dump(logged.back()).substr(vm::json::dump(logged.back()).find(",\"msg\"")),
            R"(,"msg":"kapanıyor","signal":"SIGTERM","runningTurns":1})");
  ASSERT_TRUE(link->shutdownDone);
  EXPECT_TRUE(finished.empty());
  EXPECT_TRUE(bridgeFileExists());
  ASSERT_EQ(scheduler->allPending().size(), 1u);
  EXPECT_EQ(scheduler->pending(std::chrono::milliseconds(10000)).size(), 1u);

  link->shutdownDone();
  EXPECT_EQ(finished, (std::vector<int>{0}));
  EXPECT_EQ(bridge->closes, 1);
  EXPECT_FALSE(bridgeFileExists());

  // The cap fires later: nothing more happens.
  EXPECT_TRUE(scheduler->fire(std::chrono::milliseconds(10000)));
  parts.onState({LinkState::Status::Unauthorized});
  io.poll();
  EXPECT_EQ(finished, (std::vector<int>{0}));
  EXPECT_EQ(bridge->closes, 1);
}

TEST_F(EntryRun, ShutdownWaitIsCapped) {
  ASSERT_EQ(start(), std::nullopt);
  runner->onSignal(SIGINT);
  ASSERT_EQ(scheduler->allPending().size(), 1u);
  // Turns still running after 10 s.
  EXPECT_TRUE(scheduler->fire(std::chrono::milliseconds(10000)));
  EXPECT_EQ(finished, (std::vector<int>{0}));
  EXPECT_FALSE(bridgeFileExists());
  link->shutdownDone();
  EXPECT_EQ(finished, (std::vector<int>{0}));
}

TEST_F(EntryRun, RepeatedSignals) {
  ASSERT_EQ(start(), std::nullopt);
  runner->onSignal(SIGINT);
  runner->onSignal(SIGTERM);  // the other kind: ignored
  EXPECT_TRUE(defaultSignals.empty());
  runner->onSignal(SIGINT);  // the same kind again: the system's default
  EXPECT_EQ(defaultSignals, (std::vector<int>{SIGINT}));
  const auto seen = messages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "kapanıyor"), 1);
}

TEST_F(EntryRun, LinkThatCannotBeBuiltEndsWithOne) {
  auto base = seams();
  base.makeLink = [](const RunSettings&, LinkParts) -> std::unique_ptr<OfficeLink> {
    throw std::runtime_error("ofis bağlantısı kurulamadı");
  };
  runner = std::make_unique<Runner>(io, inputs, base, err,
                                    [this](int code) { finished.push_back(code); });
  EXPECT_EQ(runner->start(), std::nullopt);
  EXPECT_EQ(finished, (std::vector<int>{1}));
  EXPECT_EQ(err.str(), "ofis bağlantısı kurulamadı\n");
  EXPECT_FALSE(bridgeFileExists());
  runner->onSignal(SIGTERM);  // nothing left to shut down
  EXPECT_EQ(bridge->closes, 1);
  EXPECT_EQ(finished, (std::vector<int>{1}));
}

TEST_F(EntryRun, UnusableLinkSettingsEndWithOne) {
  linkStartError = "geçersiz panel adresi";
  EXPECT_EQ(start(), std::nullopt);
  EXPECT_EQ(finished, (std::vector<int>{1}));
  EXPECT_EQ(err.str(), "geçersiz panel adresi\n");
  EXPECT_FALSE(bridgeFileExists());
  EXPECT_EQ(bridge->closes, 1);
}

}  // namespace
}  // namespace vm::runner
