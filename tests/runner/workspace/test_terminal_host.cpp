// The terminal host against a fake shell and a manual clock: refusals in their order, the
// session limit, start folders, every way a session ends, and the idle time-out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "common/text/jstext.h"
#include "runner/workspace/terminal_host.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace vm::workspace {
namespace {
namespace fs = std::filesystem;
using office::DeviceLevel;

const std::string kNotAllowed =
    "Bu düğümde terminal kapalı. Masaüstünde tepsi menüsünden \"Terminale izin ver\"i aç "
    "(başsızda: velmoran-node run --allow-terminal).";
const std::string kReadOnly = "Bu cihaz yalnız okumaya açık; terminal kapalı.";

struct FakeShell : PtyProcess {
  DataFn data;
  ExitFn exit;
  std::vector<std::string> writes;
  std::vector<std::pair<int, int>> sizes;
  int kills = 0;
  void onData(DataFn fn) override { data = std::move(fn); }
  void onExit(ExitFn fn) override { exit = std::move(fn); }
  void write(std::string_view text) override { writes.emplace_back(text); }
  void resize(int cols, int rows) override { sizes.emplace_back(cols, rows); }
  void kill() override { ++kills; }
  void pauseOutput(bool paused) override { pauses.push_back(paused); }
  std::vector<bool> pauses;
};

struct Spawned {
  std::string program;
  std::vector<std::string> args;
  ShellSpawnOptions options;
  std::shared_ptr<FakeShell> shell;
};

class TerminalHostTest : public ::testing::Test {
 protected:
  vm::test::TempDir temp_;

  void SetUp() override {
    root_ = temp_.path();
    home_ = (root_ / "home").string();
    work_ = (root_ / "work").string();
    fs::create_directories(fs::path(home_) / "src");
    fs::create_directories(fs::path(work_) / "proj");
    std::ofstream(fs::path(work_) / "file.txt") << "x";
    build(true);
  }

  void build(bool pty) {
    TerminalHostSetup setup;
    setup.scheduler = scheduler_;
    auto spawner = [this](const std::string& program, const std::vector<std::string>& args,
                          const ShellSpawnOptions& options) -> std::shared_ptr<PtyProcess> {
      if (failSpawn_) throw std::runtime_error("spawn /bin/yok ENOENT");
      auto shell = std::make_shared<FakeShell>();
      spawned_.push_back({program, args, options, shell});
      return shell;
    };
    if (pty) setup.spawn = spawner;
    setup.pipeSpawn = spawner;
    setup.environment = [] {
      return proc::Env{{"PATH", "/usr/bin:/bin"},
                       {"SHELL", "/bin/sh"},
                       {"TERM", "dumb"},
                       {"ELECTRON_RUN_AS_NODE", "1"},
                       {"ELECTRON_NO_ATTACH_CONSOLE", "1"},
                       {"VELMORAN_DESKTOP_BRIDGE_TOKEN", "gizli"},
                       {"KEEP", "evet"}};
    };
    host_ = std::make_shared<TerminalHost>(io_, std::move(setup));
    office::TerminalContext ctx;
    ctx.allowed = [this] { return allowed_; };
    ctx.level = [this] { return level_; };
    ctx.workRoot = work_;
    ctx.home = home_;
    ctx.send = [this](const Json& m) { sent_.push_back(m); };
    ctx.backlog = [this] { return backlog_; };
    ctx.onActivity = [this](const std::string& line) { activity_.push_back(line); };
    host_->attach(std::move(ctx));
  }

  Json exitOf(const std::string& id, Json code, std::optional<std::string> reason) {
    Json m{{"t", "term_exit"}, {"id", id}, {"code", code}};
    if (reason) m["reason"] = *reason;
    return m;
  }

  const Json& last() { return sent_.back(); }

  boost::asio::io_context io_;
  std::shared_ptr<testing::ManualScheduler> scheduler_ =
      std::make_shared<testing::ManualScheduler>();
  std::shared_ptr<TerminalHost> host_;
  fs::path root_;
  std::string home_, work_;
  bool allowed_ = true, failSpawn_ = false;
  std::size_t backlog_ = 0;
  DeviceLevel level_ = DeviceLevel::Approve;
  std::vector<Json> sent_;
  std::vector<std::string> activity_;
  std::vector<Spawned> spawned_;
};

TEST_F(TerminalHostTest, RefusalsComeInOrderAndStartNothing) {
  allowed_ = false;
  level_ = DeviceLevel::Read;
  host_->open("a", std::nullopt, 80, 24);
  EXPECT_EQ(last(), exitOf("a", nullptr, kNotAllowed));
  allowed_ = true;
  host_->open("a", std::nullopt, 80, 24);
  EXPECT_EQ(last(), exitOf("a", nullptr, kReadOnly));
  level_ = DeviceLevel::Auto;
  host_->open("a", "/yok/boyle/bir/yer", 80, 24);
  EXPECT_EQ(last(), exitOf("a", nullptr, "klasör yok ya da açılamıyor: /yok/boyle/bir/yer"));
  failSpawn_ = true;
  host_->open("a", std::nullopt, 80, 24);
  EXPECT_EQ(last(), exitOf("a", nullptr, "kabuk başlatılamadı: spawn /bin/yok ENOENT"));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(activity_.empty());
  EXPECT_EQ(host_->openCount(), 0u);
}

TEST_F(TerminalHostTest, OpensWithShellEnvironmentAndReportsOpened) {
  host_->open("t1", "  proj ", 100, 30);
  ASSERT_EQ(spawned_.size(), 1u);
  const auto& s = spawned_[0];
  EXPECT_EQ(s.program, "/bin/sh");
  EXPECT_EQ(s.args, std::vector<std::string>{"-l"});
  EXPECT_EQ(s.options.cwd, work_ + "/proj");
  EXPECT_EQ(s.options.cols, 100);
  EXPECT_EQ(s.options.rows, 30);
  EXPECT_EQ(s.options.env.at("TERM"), "xterm-256color");
  EXPECT_EQ(s.options.env.at("COLORTERM"), "truecolor");
  EXPECT_EQ(s.options.env.at("KEEP"), "evet");
  for (const char* gone :
       {"ELECTRON_RUN_AS_NODE", "ELECTRON_NO_ATTACH_CONSOLE", "VELMORAN_DESKTOP_BRIDGE_TOKEN"}) {
    EXPECT_EQ(s.options.env.count(gone), 0u) << gone;
  }
  Json opened{
      {"t", "term_opened"}, {"id", "t1"}, {"cwd", work_ + "/proj"}, {"shell", "sh"}, {"pty", true}};
  EXPECT_EQ(last().dump(), opened.dump());
  EXPECT_EQ(activity_.back(), "terminal açıldı · " + work_ + "/proj");

  s.shell->data("çıktı\r\n");
  EXPECT_EQ(last().dump(), Json({{"t", "term_out"}, {"id", "t1"}, {"data", "çıktı\r\n"}}).dump());
}

TEST_F(TerminalHostTest, PipeModeUsesPipeArguments) {
  build(false);
  EXPECT_FALSE(host_->hasPty());
  host_->open("p", std::nullopt, 80, 24);
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].args, std::vector<std::string>{"-s"});
  EXPECT_EQ(last()["pty"], false);
}

TEST_F(TerminalHostTest, StartFolders) {
  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, home_},
      {"   ", home_},
      {"~", home_},
      {"~/src", home_ + "/src"},
      {"~/src/../src/", home_ + "/src"},
      {"proj", work_ + "/proj"},
      {work_ + "/proj/..", work_},
      {"file.txt", std::nullopt},
      {"missing", std::nullopt},
      {"~root-like", std::nullopt},               // no user lookup: taken as a relative name
      {std::string("proj\0x", 6), std::nullopt},  // cut at the NUL, the shell would start in proj
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_->resolveCwd(c.cwd), c.expected) << c.cwd.value_or("<none>");
  }
}

TEST_F(TerminalHostTest, LongFolderReasonIsCutTo500) {
  std::string cwd = "/" + std::string(1023, 'k');
  host_->open("a", cwd, 80, 24);
  std::string reason = last()["reason"];
  EXPECT_EQ(js::utf16Length(reason), 500u);
  EXPECT_TRUE(reason.starts_with("klasör yok ya da açılamıyor: /kkk"));
}

TEST_F(TerminalHostTest, DuplicateIdAndLimit) {
  for (int i = 0; i < 8; ++i) host_->open("s" + std::to_string(i), std::nullopt, 80, 24);
  EXPECT_EQ(host_->openCount(), 8u);
  host_->open("s3", std::nullopt, 80, 24);
  EXPECT_EQ(last(), exitOf("s3", nullptr, "bu kimlikle bir kabuk zaten açık"));
  host_->open("s9", std::nullopt, 80, 24);
  EXPECT_EQ(last(), exitOf("s9", nullptr, "düğümde aynı anda en çok 8 kabuk açılır"));
  // The running s3 goes on under its id.
  spawned_[3].shell->data("hâlâ");
  EXPECT_EQ(last()["t"], "term_out");
  EXPECT_EQ(last()["id"], "s3");
  // Once one ends, an open succeeds again.
  spawned_[0].shell->exit(0);
  host_->open("s9", std::nullopt, 80, 24);
  EXPECT_EQ(last()["t"], "term_opened");
  EXPECT_EQ(host_->openCount(), 8u);
}

TEST_F(TerminalHostTest, EndsAreReportedOnce) {
  host_->open("a", std::nullopt, 80, 24);
  host_->open("b", std::nullopt, 80, 24);
  auto a = spawned_[0].shell, b = spawned_[1].shell;

  // Own exit: the code, no reason; a signal end has no code.
  a->data("son satır\r\n");
  a->exit(3);
  EXPECT_EQ(last(), exitOf("a", 3, std::nullopt));
  EXPECT_EQ(activity_.back(), "terminal kapandı");
  std::size_t count = sent_.size();
  a->exit(4);
  a->data("geç");
  EXPECT_EQ(sent_.size(), count);

  // term_close: null code, no reason, shell killed; its later exit and output say nothing.
  host_->close("b", std::nullopt);
  EXPECT_EQ(last(), exitOf("b", nullptr, std::nullopt));
  EXPECT_EQ(b->kills, 1);
  count = sent_.size();
  b->data("geç");
  b->exit(0);
  host_->close("b", std::nullopt);
  host_->input("b", "x");
  host_->resize("b", 10, 10);
  EXPECT_EQ(sent_.size(), count);
  EXPECT_TRUE(b->writes.empty());
  EXPECT_TRUE(b->sizes.empty());
}

TEST_F(TerminalHostTest, SignalEndHasNullCode) {
  host_->open("a", std::nullopt, 80, 24);
  spawned_[0].shell->exit(std::nullopt);
  EXPECT_EQ(last(), exitOf("a", nullptr, std::nullopt));
}

TEST_F(TerminalHostTest, InputResizeAndRefusedInput) {
  host_->open("a", std::nullopt, 80, 24);
  auto a = spawned_[0].shell;
  host_->input("a", "ls\r");
  host_->input("a", "");
  host_->resize("a", 120, 40);
  EXPECT_EQ(a->writes, (std::vector<std::string>{"ls\r", ""}));
  EXPECT_EQ(a->sizes, (std::vector<std::pair<int, int>>{{120, 40}}));
  host_->input("nope", "x");
  host_->resize("nope", 5, 5);

  level_ = DeviceLevel::Read;
  host_->input("a", "rm -rf x\r");
  EXPECT_EQ(a->writes.size(), 2u);
  EXPECT_EQ(last(), exitOf("a", nullptr, kReadOnly));
  EXPECT_EQ(a->kills, 1);
  EXPECT_EQ(activity_.back(), "terminal kapandı · " + js::cutUtf16(kReadOnly, 60));
}

TEST_F(TerminalHostTest, EnforceAndCloseAllCloseEverySession) {
  host_->open("a", std::nullopt, 80, 24);
  host_->open("b", std::nullopt, 80, 24);
  host_->enforce();
  EXPECT_EQ(host_->openCount(), 2u);
  level_ = DeviceLevel::Read;
  std::size_t before = sent_.size();
  host_->enforce();
  ASSERT_EQ(sent_.size(), before + 2);
  EXPECT_EQ(sent_[before], exitOf("a", nullptr, kReadOnly));
  EXPECT_EQ(sent_[before + 1], exitOf("b", nullptr, kReadOnly));

  level_ = DeviceLevel::Approve;
  host_->open("c", std::nullopt, 80, 24);
  host_->closeAll("düğüm kapandı");
  EXPECT_EQ(last(), exitOf("c", nullptr, "düğüm kapandı"));
  EXPECT_EQ(activity_.back(), "terminal kapandı · düğüm kapandı");
  EXPECT_EQ(host_->openCount(), 0u);
}

TEST_F(TerminalHostTest, IdleTimeOutRestartsOnlyOnAcceptedInput) {
  host_->open("a", std::nullopt, 80, 24);
  auto a = spawned_[0].shell;
  ASSERT_EQ(scheduler_->pending(kTerminalIdleMs).size(), 1u);
  // Output and resizes do not count as activity.
  a->data("tik");
  host_->resize("a", 90, 20);
  ASSERT_EQ(scheduler_->pending(kTerminalIdleMs).size(), 1u);
  auto first = scheduler_->pending(kTerminalIdleMs).front();
  host_->input("a", "");
  EXPECT_TRUE(first->cancelled);
  ASSERT_EQ(scheduler_->pending(kTerminalIdleMs).size(), 1u);

  ASSERT_TRUE(scheduler_->fire(kTerminalIdleMs));
  const std::string reason = "30 dakika girdi olmadığı için kapandı";
  EXPECT_EQ(last(), exitOf("a", nullptr, reason));
  EXPECT_EQ(activity_.back(), "terminal kapandı · " + reason);
  EXPECT_EQ(a->kills, 1);
  EXPECT_TRUE(scheduler_->pending(kTerminalIdleMs).empty());
}

TEST_F(TerminalHostTest, StaleIdleTimerDoesNotCloseANewShellOfTheSameId) {
  host_->open("a", std::nullopt, 80, 24);
  auto stale = scheduler_->pending(kTerminalIdleMs).front();
  spawned_[0].shell->exit(0);
  host_->open("a", std::nullopt, 80, 24);
  std::size_t count = sent_.size();
  stale->fn();  // a timer that lost its cancel race
  EXPECT_EQ(sent_.size(), count);
  EXPECT_EQ(host_->openCount(), 1u);
}

TEST_F(TerminalHostTest, OutputIsHeldBackWhileTheSocketIsBehind) {
  host_->open("a", std::nullopt, 80, 24);
  auto a = spawned_[0].shell;
  a->data("x");
  EXPECT_TRUE(a->pauses.empty());
  backlog_ = kTerminalBacklogHigh + 1;
  a->data("y");
  a->data("z");  // already read before the pause took effect: still forwarded
  EXPECT_EQ(last()["data"], "z");
  EXPECT_EQ(a->pauses, std::vector<bool>{true});
  backlog_ = kTerminalBacklogLow + 1;
  ASSERT_TRUE(scheduler_->fire(kTerminalBacklogPollMs));
  EXPECT_EQ(a->pauses, std::vector<bool>{true});
  backlog_ = kTerminalBacklogLow;
  ASSERT_TRUE(scheduler_->fire(kTerminalBacklogPollMs));
  EXPECT_EQ(a->pauses, (std::vector<bool>{true, false}));
  EXPECT_TRUE(scheduler_->pending(kTerminalBacklogPollMs).empty());

  // Closing a held-back shell stops the checks.
  backlog_ = kTerminalBacklogHigh + 1;
  a->data("w");
  host_->close("a", std::nullopt);
  EXPECT_TRUE(scheduler_->pending(kTerminalBacklogPollMs).empty());
}

TEST_F(TerminalHostTest, DirsRunOffTheIoThreadAndAnswerWithTheList) {
  std::optional<office::Outcome> outcome;
  host_->dirs(std::nullopt, [&](office::Outcome out) { outcome = std::move(out); });
  EXPECT_FALSE(outcome);
  io_.run();
  ASSERT_TRUE(outcome && outcome->ok);
  ASSERT_EQ(outcome->data.size(), 3u);
  EXPECT_EQ(outcome->data[0]["kind"], "home");
  EXPECT_EQ(outcome->data[1]["kind"], "work");
  EXPECT_EQ(outcome->data[2]["label"], "Ajan: proj");
}

}  // namespace
}  // namespace vm::workspace
