// runBot with a fake node (a shell script that runs the child program's path as a script) and a
// fake browser launch.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "common/text/json.h"
#include "runner/bots/bot_run.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace vm::bots {
namespace {

namespace fs = std::filesystem;

class BotRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vm::proc::initRunnerProcess();
    dir_.write("fake-node", "#!/bin/sh\nfor a; do last=$a; done\nexec /bin/sh \"$last\"\n");
    fs::permissions(dir_ / "fake-node", fs::perms::owner_all);
    dir_.write("playwright-core/index.mjs", "");
    dir_.write("bot-sites.ts", "");
    fs::create_directories(dir_ / "work");
  }

  // The child program: a shell script; `$OUT` is where it may leave what it saw.
  void child(const std::string& script) {
    dir_.write("bot-runner.ts", "OUT='" + (dir_ / "seen").string() + "'\n" + script);
  }

  Json message(Json files = Json::object()) {
    Json m{
        {"t", "bot_run"},
        {"runId", "run-1"},
        {"botId", "b"},
        {"manifest", {{"name", "a"}, {"sites", {"https://example.com"}}, {"headless", true}}},
        {"files",
         {{"bot.ts", "export default () => 1"}, {"bot.json", R"({"name":"a","version":"1.0.0"})"}}},
        {"input", {{"q", 1}}},
        {"secrets", {{"site", {{"pass", "hunter2"}}}}},
        {"timeoutSec", 5}};
    for (auto& [k, v] : files.items()) m["files"][k] = v;
    return m;
  }

  std::vector<Json> run(const Json& msg, std::function<void()> afterStart = nullptr) {
    BotRunOptions options;
    options.workRoot = (dir_ / "work").string();
    options.execPath = (dir_ / "fake-node").string();
    options.runnerPath = (dir_ / "bot-runner.ts").string();
    options.playwrightDir = (dir_ / "playwright-core").string();
    options.sitesModulePath = (dir_ / "bot-sites.ts").string();
    options.scheduler = scheduler_;
    options.sandboxed = false;  // a stand-in child that runs no bot code
    options.launch = [this](const BotBrowserOptions& browser, auto done) {
      ++launches_;
      sites_ = browser.sites;
      onBlocked_ = browser.onBlocked;
      if (launchFailure_) return done(nullptr, launchFailure_);
      auto launched = std::make_shared<BotBrowser>();
      launched->endpoint = "ws://127.0.0.1:9/abc";
      launched->close = [this](std::function<void()> closed) {
        ++browserCloses_;
        closed();
      };
      done(launched, std::nullopt);
    };
    std::vector<Json> events;
    bool finished = false;
    io_.restart();
    const int launchesBefore = launches_;
    runBot(
        io_, msg, [&](const Json& e) { events.push_back(e); }, cancel_, options,
        [&] { finished = true; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (afterStart) {
      // The browser is launched once the package is on disk.
      while (launches_ == launchesBefore && !finished && std::chrono::steady_clock::now() < end) {
        io_.run_one_for(std::chrono::milliseconds(50));
      }
      afterStart();
    }
    while (!finished && std::chrono::steady_clock::now() < end) {
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(fs::exists(dir_ / "work/.bots/run-1"));
    return events;
  }

  static std::vector<std::string> texts(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string type = e["type"];
      if (type == "log")
        out.push_back("log:" + e["level"].get<std::string>() + ":" + e["text"].get<std::string>());
      if (type == "error") out.push_back("error:" + e["message"].get<std::string>());
      if (type == "result") out.push_back("result:" + vm::json::dump(e["output"]));
      if (type == "artifact") out.push_back("artifact:" + e["name"].get<std::string>());
      if (type == "exit") out.push_back("exit:" + e["status"].get<std::string>());
    }
    return out;
  }

  vm::test::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<vm::testing::ManualScheduler> scheduler_ =
      std::make_shared<vm::testing::ManualScheduler>();
  CancelSignal cancel_;
  int launches_ = 0;
  int browserCloses_ = 0;
  std::optional<std::string> launchFailure_;
  std::vector<std::string> sites_;
  std::function<void(const std::string&)> onBlocked_;
};

TEST_F(BotRunTest, JobCommandLineAndEnvironment) {
  child(
      "cat > \"$OUT.job\"; pwd > \"$OUT.cwd\"; env > \"$OUT.env\"; ls ../pkg > \"$OUT.pkg\"\n"
      "cat ../pkg/package.json > \"$OUT.type\"\n"
      "echo '{\"type\":\"result\",\"output\":{\"pw\":\"hunter2\"}}'\n");
  auto events = run(message({{"lib/x.ts", "export const x = 1"}}));
  EXPECT_EQ(texts(events), (std::vector<std::string>{R"(result:{"pw":"••••"})", "exit:ok"}));
  EXPECT_EQ(events.back()["durationMs"].is_number_integer(), true);
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(browserCloses_, 1);
  EXPECT_EQ(sites_, std::vector<std::string>{"https://example.com"});

  auto job = vm::json::parse(dir_.read("seen.job"));
  ASSERT_TRUE(job);
  const std::string real = fs::canonical(dir_.path()).string();
  EXPECT_EQ((*job)["endpoint"], "ws://127.0.0.1:9/abc");
  EXPECT_EQ((*job)["entry"], fileUrl(real + "/work/.bots/run-1/pkg/bot.ts"));
  EXPECT_EQ((*job)["pkgDir"], fileUrl(real + "/work/.bots/run-1/pkg") + "/");
  EXPECT_EQ((*job)["playwright"], fileUrl(real + "/playwright-core/index.mjs"));
  EXPECT_EQ((*job)["trusted"].size(), 3u);
  EXPECT_EQ((*job)["secrets"]["site"]["pass"], "hunter2");
  EXPECT_EQ((*job)["limits"]["output"], 65536);
  EXPECT_EQ(dir_.read("seen.cwd"), real + "/work/.bots/run-1/tmp\n");
  EXPECT_EQ(dir_.read("seen.pkg"), "bot.json\nbot.ts\nlib\npackage.json\n");
  EXPECT_EQ(dir_.read("seen.type"), "{ \"type\": \"module\" }\n");
  // Only PATH (and what the shell adds itself) reaches the child.
  const std::string env = dir_.read("seen.env");
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos);

  auto args = botChildArgs("/p", "/r.ts", "/s.ts", "/pw", "/t", 512);
  EXPECT_EQ(args.front(), "--permission");
  EXPECT_EQ(args.back(), "/r.ts");
  EXPECT_EQ(args[8], "--allow-fs-write=/t");
  EXPECT_EQ(args[11], "--max-old-space-size=512");
}

TEST_F(BotRunTest, InvalidPackageNeverStartsTheBrowser) {
  Json msg = message();
  msg["files"].erase("bot.json");
  EXPECT_EQ(texts(run(msg)),
            (std::vector<std::string>{"error:paket geçersiz: bot.json gerekli", "exit:failed"}));
  EXPECT_EQ(launches_, 0);

  Json seven = message();
  seven["files"] = {{"../a", ""}, {"../b", ""}, {"../c", ""}, {"../d", ""},
                    {"../e", ""}, {"../f", ""}, {"../g", ""}};
  EXPECT_EQ(texts(run(seven)),
            (std::vector<std::string>{"error:paket geçersiz: güvensiz yol: ../a; güvensiz yol: "
                                      "../b; güvensiz yol: ../c; güvensiz yol: ../d; güvensiz "
                                      "yol: ../e",
                                      "exit:failed"}));
}

TEST_F(BotRunTest, EventsArePolicedAgain) {
  child(
      "echo 'plain text'\n"
      "echo '[1,2]'\n"
      "echo '{\"type\":\"exit\",\"status\":\"ok\",\"durationMs\":1}'\n"
      "echo '{\"type\":\"bogus\"}'\n"
      "echo '{\"type\":\"log\",\"level\":\"warn\",\"text\":\"pw hunter2\"}'\n"
      "echo '{\"type\":\"artifact\",\"name\":\"a.txt\",\"size\":4,\"data\":\"YWJj\"}'\n"
      "echo '{\"type\":\"artifact\",\"name\":\"b.txt\",\"size\":3,\"data\":\"YWJj\"}'\n"
      "echo '{\"type\":\"result\",\"output\":1}'\n"
      "echo '{\"type\":\"result\",\"output\":2}'\n"
      "echo 'to stderr' >&2\n"
      "printf 'unfinished' >&2\n");
  EXPECT_EQ(texts(run(message())),
            (std::vector<std::string>{
                "log:info:plain text", "log:info:[1,2]",
                "log:warn:[düğüm] geçersiz olay atlandı (bogus): "
                "şunlardan biri olmalı: log, artifact, result, error, exit",
                "log:warn:pw ••••", "error:dosya atlandı (a.txt): boyut tutmuyor", "artifact:b.txt",
                "result:1", "log:warn:[düğüm] ikinci çıktı atlandı", "log:warn:to stderr",
                "log:warn:unfinished", "exit:ok"}));
}

TEST_F(BotRunTest, LogBudgetThenSilence) {
  child(
      "i=0; while [ $i -lt 20 ]; do printf '%4000s\\n' x | tr ' ' a; i=$((i+1)); done\n"
      "echo '{\"type\":\"error\",\"message\":\"still\"}'\n"
      "echo '{\"type\":\"result\",\"output\":null}'\n");
  auto t = texts(run(message()));
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[16], "log:warn:[düğüm] kayıt sınırı (64 KB) aşıldı; sonrası atlandı");
  EXPECT_EQ(t[17], "error:still");
  EXPECT_EQ(t[18], "result:null");
  EXPECT_EQ(t[19], "exit:ok");
}

TEST_F(BotRunTest, EndingsWithoutAResult) {
  child("exit 0\n");
  EXPECT_EQ(texts(run(message())),
            (std::vector<std::string>{"error:bot çıktı vermeden bitti", "exit:failed"}));
  child("echo '{\"type\":\"result\",\"output\":1}'; exit 3\n");
  EXPECT_EQ(texts(run(message())), (std::vector<std::string>{"result:1", "exit:failed"}));
  // A secret made of digits that also stands as a number: the masked text no longer parses.
  Json msg = message();
  msg["secrets"] = {{"site", {{"pin", "1234"}}}};
  child("echo '{\"type\":\"result\",\"output\":[\"1234\",1234]}'\n");
  auto rejected = texts(run(msg));
  EXPECT_EQ(rejected.back(), "exit:failed");
  EXPECT_EQ(rejected.front().rfind("error:çıktı reddedildi: ", 0), 0u);
}

TEST_F(BotRunTest, TimeoutKillsTheTreeAndCancelWins) {
  // The mark comes after the line: once it is there, the line is in the pipe.
  child("echo started; : > \"$OUT\"; exec sleep 60\n");
  auto events = run(message(), [this] {
    // Let the child start, then let the time run out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir_ / "seen") && std::chrono::steady_clock::now() < end) {
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    io_.run_for(std::chrono::milliseconds(200));
    scheduler_->fire(std::chrono::seconds(5));
    cancel_.cancel();
  });
  EXPECT_EQ(texts(events), (std::vector<std::string>{
                               "log:info:started", "error:süre doldu (5 sn); süreç ağacı öldürüldü",
                               "exit:cancelled"}));
}

TEST_F(BotRunTest, LaunchFailureAndCancelBeforeStart) {
  launchFailure_ =
      "Chromium kurulu değil (bu düğümde bot çalıştırmak için önce Chromium kurulmalı)";
  EXPECT_EQ(texts(run(message())),
            (std::vector<std::string>{"error:bot başlatılamadı: Chromium kurulu değil (bu düğümde "
                                      "bot çalıştırmak için önce Chromium kurulmalı)",
                                      "exit:failed"}));
  launchFailure_.reset();
  cancel_.cancel();
  EXPECT_EQ(texts(run(message())), (std::vector<std::string>{"exit:cancelled"}));
  EXPECT_EQ(launches_, 1);
}

TEST_F(BotRunTest, BlockedAccessesAreLoggedOnceEach) {
  child("exit 0\n");
  auto events = run(message(), [this] {
    for (int i = 0; i < 60; ++i) onBlocked_("https://x" + std::to_string(i) + ".com");
    onBlocked_("https://x0.com");
  });
  auto t = texts(events);
  EXPECT_EQ(
      std::count_if(t.begin(), t.end(),
                    [](const std::string& s) { return s.rfind("log:warn:engellendi: ", 0) == 0; }),
      50);
  EXPECT_EQ(t[0], "log:warn:engellendi: https://x0.com");
}

}  // namespace
}  // namespace vm::bots
