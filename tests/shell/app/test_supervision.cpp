#include "shell/app/supervision.h"

#include <signal.h>
#include <sys/wait.h>

#include "shell/app/group_end.h"
#include "shell_fixture.h"

namespace vm::shell {
namespace {

using namespace std::chrono_literals;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

class ShellCoreSupervision : public testing::ShellFixture {};

TEST_F(ShellCoreSupervision, StartWritesTheConfigOwnerOnlyAndStartsTheRunnerInItsOwnGroup) {
  pairSettings();
  state->bridgeUrl = "http://127.0.0.1:5000";
  startRunner(rt);
  EXPECT_EQ(readFile(state->nodeConfigPath),
            "{\"allowTerminal\":false,\"deviceId\":\"dev-1\",\"maxTurns\":null,"
            "\"panelUrl\":\"https://ofis.example\",\"token\":\"tok-1\",\"workRoot\":null}");
  EXPECT_EQ(fileMode(state->nodeConfigPath), 0600u);
  ASSERT_EQ(fake->spawns.size(), 1u);
  const SpawnOptions& spawn = fake->spawns[0];
  EXPECT_EQ(spawn.program, *state->runnerProgram);
  EXPECT_EQ(spawn.args, std::vector<std::string>{"run"});
  EXPECT_TRUE(spawn.newProcessGroup);
  EXPECT_EQ(spawn.outputFile, dir / "cfg" / "dugum.log");
  EXPECT_EQ(spawn.extraEnv.at("VELMORAN_NODE_CONFIG"), state->nodeConfigPath.string());
  EXPECT_EQ(spawn.extraEnv.at("VELMORAN_DESKTOP_BRIDGE_URL"), "http://127.0.0.1:5000");
  EXPECT_EQ(spawn.extraEnv.count("VELMORAN_DESKTOP_BRIDGE_TOKEN"), 0u);
  EXPECT_EQ(state->status(), "online");
  EXPECT_EQ(state->generation.load(), 1u);

  // A runner held (running or exited and not yet seen) blocks a second start.
  fake->lastChild()->exit(1);
  startRunner(rt);
  EXPECT_EQ(fake->spawns.size(), 1u);
  EXPECT_EQ(state->generation.load(), 1u);
}

TEST_F(ShellCoreSupervision, NodeConfigCarriesStoredValues) {
  AppConfig s;
  s.panel_url = " https://p/ ";
  s.device_id = "";
  s.token = "t";
  s.allow_terminal = true;
  s.work_root = "/w";
  s.max_turns = 4;
  EXPECT_EQ(
      nodeConfigJson(s),
      "{\"allowTerminal\":true,\"deviceId\":\"\",\"maxTurns\":4,\"panelUrl\":\" https://p/ \","
      "\"token\":\"t\",\"workRoot\":\"/w\"}");
}

TEST_F(ShellCoreSupervision, IncompletePairingChangesNothing) {
  pairSettings();
  state->settings.device_id.reset();
  startRunner(rt);
  EXPECT_TRUE(fake->spawns.empty());
  EXPECT_FALSE(std::filesystem::exists(state->nodeConfigPath));
  EXPECT_EQ(state->status(), "offline");
  state->settings.device_id = "";  // presence is all that counts
  startRunner(rt);
  EXPECT_EQ(fake->spawns.size(), 1u);
}

TEST_F(ShellCoreSupervision, StartFailuresReachTheStatusText) {
  pairSettings();
  state->runnerProgram = dir / "missing";
  startRunner(rt);
  EXPECT_EQ(state->status(), kRunnerMissingText);
  EXPECT_FALSE(std::filesystem::exists(state->nodeConfigPath));

  state->runnerProgram = dir / "resources" / "runner" / "velmoran-node";
  fake->spawnError = "exec format error";
  startRunner(rt);
  EXPECT_EQ(state->status(), kRunnerMissingText);
  EXPECT_EQ(state->generation.load(), 0u);

  fake->spawnError.reset();
  writeFile(dir / "blocker", "file");
  state->nodeConfigPath = dir / "blocker" / "dugum.json";
  startRunner(rt);
  EXPECT_EQ(state->status(), kConfigNotWrittenText);
}

TEST_F(ShellCoreSupervision, LogIsTruncatedOnlyPastTwoMebibytes) {
  pairSettings();
  const auto log = dir / "cfg" / "dugum.log";
  writeFile(log, std::string(kLogLimit, 'x'));
  startRunner(rt);
  EXPECT_EQ(std::filesystem::file_size(log), kLogLimit);
  stopRunner(rt);
  writeFile(log, std::string(kLogLimit + 1, 'x'));
  startRunner(rt);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

TEST_F(ShellCoreSupervision, CrashesAreRestartedWithGrowingDelays) {
  pairSettings();
  startRunner(rt);
  const std::vector<std::chrono::milliseconds> delays{5s, 10s, 20s, 40s, 60s, 60s};
  for (const auto delay : delays) {
    EXPECT_EQ(pendingDelays(), std::vector<std::chrono::milliseconds>{kPollInterval});
    fake->lastChild()->exit(1);
    advanceMonitor(kPollInterval);  // the poll sees the exit, the delay begins
    EXPECT_EQ(state->status(), runnerExitedText(1));
    EXPECT_EQ(pendingDelays(), std::vector<std::chrono::milliseconds>{delay});
    advanceMonitor(delay);  // the restart, watched by a poll of its own
  }
  EXPECT_EQ(state->restarts.load(), 6u);
  EXPECT_EQ(fake->spawns.size(), 7u);
  EXPECT_TRUE(fake->children[0]->killed());  // leftovers of a crashed runner's group
  EXPECT_EQ(runnerExitedText(1), "Düğüm kapandı (çıkış 1); yeniden başlatılıyor.");
}

TEST_F(ShellCoreSupervision, ExitCodeThreeShowsThePairingRefusalAndStillRestarts) {
  pairSettings();
  startRunner(rt);
  fake->lastChild()->exit(3);
  advanceMonitor(kPollInterval);
  EXPECT_EQ(
      state->status(),
      "Eşleşme reddedildi; tekrar denenecek. Sürerse tepsiden \"Bilgisayarı yeniden bağla\".");
  advanceMonitor(5s);
  EXPECT_EQ(fake->spawns.size(), 2u);
  EXPECT_EQ(state->status(), "online");
}

TEST_F(ShellCoreSupervision, ThirtyHealthyPollsClearTheRestartCount) {
  pairSettings();
  state->restarts = 4;
  startRunner(rt);
  for (int i = 0; i < 29; ++i) advanceMonitor(kPollInterval);
  EXPECT_EQ(state->restarts.load(), 4u);
  advanceMonitor(kPollInterval);
  EXPECT_EQ(state->restarts.load(), 0u);
  fake->lastChild()->exit(1);
  advanceMonitor(kPollInterval);
  EXPECT_EQ(pendingDelays(), std::vector<std::chrono::milliseconds>{5s});
}

TEST_F(ShellCoreSupervision, PauseDuringTheDelayCancelsTheRestart) {
  pairSettings();
  startRunner(rt);
  fake->lastChild()->exit(1);
  advanceMonitor(kPollInterval);
  EXPECT_TRUE(togglePause(rt));
  EXPECT_EQ(overlayHides, 1);
  advanceMonitor(5s);
  EXPECT_TRUE(pendingDelays().empty());  // no runner, so nothing left to watch
  EXPECT_EQ(fake->spawns.size(), 1u);
  EXPECT_EQ(state->status(), runnerExitedText(1));
}

TEST_F(ShellCoreSupervision, PauseEndsTheGroupAndResumeStartsAgain) {
  pairSettings();
  startRunner(rt);
  auto child = fake->lastChild();
  EXPECT_TRUE(togglePause(rt));
  EXPECT_TRUE(child->terminated());
  EXPECT_TRUE(child->killed());  // what the runner left in its group
  Json status = sidecarStatus(rt);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["status"], "online");
  EXPECT_FALSE(togglePause(rt));
  EXPECT_EQ(fake->spawns.size(), 2u);
}

TEST_F(ShellCoreSupervision, StopGivesTheRunnerTenSecondsBeforeKillingTheGroup) {
  pairSettings();
  startRunner(rt);
  auto child = fake->lastChild();
  child->exitOnTerminate.reset();
  stopRunner(rt);
  EXPECT_TRUE(child->terminated());
  advanceMonitor(kPollInterval);  // the old watch ends at its poll
  for (int i = 0; i < 99; ++i) advanceMonitor(kGracePoll);
  EXPECT_FALSE(child->killed());  // 9.9 s
  advanceMonitor(kGracePoll);
  EXPECT_TRUE(child->killed());
  EXPECT_TRUE(pendingDelays().empty());  // reaped at once
}

// A runner that may ignore SIGTERM and may even outlive SIGKILL (stuck in the kernel); the test
// keeps the signal counts, as the handle goes with the stop.
struct Signals {
  int terms = 0;
  int kills = 0;
};

class StubbornChild final : public ChildProcess {
 public:
  StubbornChild(std::shared_ptr<Signals> seen, bool endsOnTerm, bool endsOnKill)
      : seen_(std::move(seen)), endsOnTerm_(endsOnTerm), endsOnKill_(endsOnKill) {}
  std::int64_t pid() const override { return 77; }
  std::optional<ExitStatus> tryWait() override {
    if ((seen_->terms > 0 && endsOnTerm_) || (seen_->kills > 0 && endsOnKill_)) return ExitStatus{};
    return std::nullopt;
  }
  bool terminateGroup() override { return ++seen_->terms, true; }
  bool killGroup() override { return ++seen_->kills, true; }

 private:
  std::shared_ptr<Signals> seen_;
  bool endsOnTerm_;
  bool endsOnKill_;
};

TEST_F(ShellCoreSupervision, QuittingWaitsOnTheClockForTheRunnerToEnd) {
  struct Case {
    const char* name;
    bool endsOnTerm;
    bool endsOnKill;
    std::chrono::milliseconds endedAfter;
  };
  for (const Case& c : {Case{"polite", true, true, 0ms}, Case{"ignores SIGTERM", false, true, 10s},
                        Case{"outlives SIGKILL", false, false, 12s}}) {
    SCOPED_TRACE(c.name);
    scheduler = std::make_shared<vm::testing::ManualScheduler>();
    rt.scheduler = scheduler;
    state->quitting = false;
    auto seen = std::make_shared<Signals>();
    state->runnerChild = std::make_unique<StubbornChild>(seen, c.endsOnTerm, c.endsOnKill);
    bool ended = false;
    stopRunnerForQuit(rt, [&] { ended = true; });
    EXPECT_EQ(seen->terms, 1);
    std::chrono::milliseconds waited{0};
    while (!ended) {
      if (scheduler->fire(kGracePoll)) {
        waited += kGracePoll;
      } else if (scheduler->fire(kReapPoll)) {
        waited += kReapPoll;
      } else {
        break;
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(waited, c.endedAfter);
    EXPECT_EQ(seen->kills, 1);  // the group's leftovers, or the runner itself
    EXPECT_TRUE(pendingDelays().empty());
    // A shell on its way out starts no runner, whatever asks for one.
    pairSettings();
    startRunner(rt);
    EXPECT_TRUE(fake->spawns.empty());
  }
}

TEST_F(ShellCoreSupervision, StatusQueryLeavesAnExitedRunnerToTheMonitor) {
  pairSettings();
  state->settings.token_in_keyring = true;
  startRunner(rt);
  Json running = sidecarStatus(rt);
  EXPECT_EQ(running.dump(),
            "{\"running\":true,\"pid\":1000,\"restarts\":0,\"paused\":false,"
            "\"allowTerminal\":false,\"tokenSecured\":true,\"status\":\"online\"}");
  fake->lastChild()->exit(2);
  EXPECT_EQ(sidecarStatus(rt)["running"], false);
  advanceMonitor(kPollInterval);
  EXPECT_EQ(state->status(), runnerExitedText(2));
  advanceMonitor(5s);
  EXPECT_EQ(fake->spawns.size(), 2u);
}

TEST_F(ShellCoreSupervision, TerminalToggleSavesAndRestartsOnlyWhenPairedAndRunning) {
  toggleTerminal(rt, true);
  EXPECT_NE(readFile(state->settingsPath).find("\"allow_terminal\": true"), std::string::npos);
  EXPECT_TRUE(fake->spawns.empty());

  pairSettings();
  {
    std::lock_guard lock(state->pausedMutex);
    state->paused = true;
  }
  toggleTerminal(rt, false);
  EXPECT_TRUE(fake->spawns.empty());
  {
    std::lock_guard lock(state->pausedMutex);
    state->paused = false;
  }
  startRunner(rt);
  toggleTerminal(rt, true);
  ASSERT_EQ(fake->spawns.size(), 2u);
  EXPECT_TRUE(fake->children[0]->terminated());
  EXPECT_NE(readFile(state->nodeConfigPath).find("\"allowTerminal\":true"), std::string::npos);
}

// A real runner stand-in: a script that reports how it was started and exits with 3.
TEST_F(ShellCoreSupervision, RealRunnerProcessIsWatchedAndRestarted) {
  fake->realProcesses = true;
  pairSettings();
  const auto go = dir / "go";
  writeFile(*state->runnerProgram, "#!/bin/sh\nwhile [ ! -e " + go.string() +
                                       " ]; do sleep 0.01; done\n"
                                       "echo \"args=$* config=$VELMORAN_NODE_CONFIG pgrp=$(cut "
                                       "-d' ' -f5 /proc/$$/stat) pid=$$\"\nexit 3\n");
  std::filesystem::permissions(*state->runnerProgram, std::filesystem::perms::owner_all);
  startRunner(rt);
  Json status = sidecarStatus(rt);
  ASSERT_TRUE(status["pid"].is_number());
  const pid_t pid = status["pid"].get<pid_t>();
  writeFile(go, "");
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  advanceMonitor(kPollInterval);
  EXPECT_EQ(state->status(), kPairingRefusedText);
  const std::string log = readFile(dir / "cfg" / "dugum.log");
  EXPECT_NE(log.find("args=run config=" + state->nodeConfigPath.string()), std::string::npos);
  EXPECT_NE(log.find("pgrp=" + std::to_string(pid) + " pid=" + std::to_string(pid)),
            std::string::npos);
  stopRunner(rt);
}

TEST_F(ShellCoreSupervision, PauseEndsEveryProcessOfTheRunnersGroup) {
  fake->realProcesses = true;
  pairSettings();
  const auto pidFile = dir / "grandchild.pid";
  writeFile(*state->runnerProgram,
            "#!/bin/sh\ntrap '' TERM\nsleep 1000 &\necho $! > " + pidFile.string() + "\nwait\n");
  std::filesystem::permissions(*state->runnerProgram, std::filesystem::perms::owner_all);
  startRunner(rt);
  waitUntil([&] { return std::filesystem::exists(pidFile) && !readFile(pidFile).empty(); });
  const std::string grandchild = std::to_string(std::stoi(readFile(pidFile)));
  const std::string runner = std::to_string(state->runnerChild->pid());
  togglePause(rt);
  // The runner ignores SIGTERM; after the grace period the whole group is killed.
  while (scheduler->fire(kGracePoll)) {
  }
  auto alive = [&] {
    const std::string stat = readFile("/proc/" + grandchild + "/stat");
    const auto close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && stat[close + 2] != 'Z';
  };
  waitUntil([&] { return !alive(); });
  // The killed runner is reaped, not left a zombie while the shell runs on.
  waitUntil([&] {
    scheduler->fire(kReapPoll);
    return !std::filesystem::exists("/proc/" + runner);
  });
}

}  // namespace
}  // namespace vm::shell
