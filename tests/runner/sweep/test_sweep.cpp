#include "runner/sweep/sweep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/sys/process.h"
#include "common/text/json.h"
#include "support/temp_dir.h"

namespace vm::runner::sweep {
namespace {

namespace fs = std::filesystem;
using vm::test::TempDir;

std::uint64_t startTimeOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22; ++index) fields >> field;
  return std::stoull(field);
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  return text.substr(text.rfind(')') + 2, 1) != "Z";
}

// Pids of the processes in group or session `leader`.
std::vector<int> membersOf(int leader) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    if (state != "Z" && (std::stoi(pgrp) == leader || std::stoi(session) == leader)) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

template <typename Check>
bool eventually(Check check) {
  for (int i = 0; i < 500; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

// True once the group of `leader` is just its three sleeps: the shell has exec'd and the
// subshell that daemonised the grandchild is gone (before that the count passes through 3 and 4).
bool settled(int leader) {
  const auto members = membersOf(leader);
  if (members.size() != 3) return false;
  for (int pid : members) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    if (!std::getline(in, comm) || comm != "sleep") return false;
  }
  return true;
}

// A shell in a session of its own with a background child and a daemonised grandchild.
int startGroup() {
  vm::proc::LaunchOptions launch;
  launch.path = "/bin/sh";
  launch.argv = {"/bin/sh", "-c", "sleep 300 & (sleep 301 &); exec sleep 302"};
  launch.group = vm::proc::LaunchOptions::Group::session;
  return vm::proc::launch(launch);
}

void endGroup(int leader) {
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, WNOHANG);
}

struct Sweep : ::testing::Test {
  TempDir dir;
  fs::path records = dir / "cfg/runners";
  fs::path tmp = dir / "tmp";
  fs::path work = dir / "work";
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(work / ".bots");
  }
  void TearDown() override { finish(); }
  fs::path folder(const fs::path& path) {
    fs::create_directories(path / "sub");
    std::ofstream(path / "sub" / "mcp.json") << "{}";
    return path;
  }
  void writeRecord(const std::string& name, const std::vector<Json>& lines) {
    fs::create_directories(records);
    std::ofstream out(records / name);
    for (const auto& line : lines) out << vm::json::dump(line) << "\n";
  }
};

// A runner (a forked process here) records its folders and its children's group; while it
// lives nobody sweeps them, once it is killed the next start ends the group, daemonised
// grandchild included, and removes the folders, but never a folder that is not one of its kinds,
// nor what a link planted under such a name points to.
TEST_F(Sweep, WhatAKilledRunnerLeftGoesAtTheNextStartAndNothingElse) {
  const fs::path turn = folder(tmp / "velmoran-tur-a1B2c3");
  const fs::path hook = folder(tmp / "velmoran-codex-hook-Zz9yY8");
  const fs::path socket = folder(tmp / "vmbot-q1w2e3");
  const fs::path botRun = folder(work / ".bots" / "run-1");
  const fs::path piBridge = folder(dir / "home/.velmoran/pi-kopru/velmoran-pi-Q7w8E9");
  const fs::path notes = folder(dir / "notes");
  const fs::path victim = folder(dir / "victim");
  const fs::path planted = tmp / "velmoran-tur-LINK00";
  fs::create_directory_symlink(victim, planted);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    start(records);
    for (const auto& f : {turn, hook, socket, botRun, piBridge, notes, planted}) claimFolder(f);
    const int leader = startGroup();
    [[maybe_unused]] ssize_t n = ::write(ready[1], &leader, sizeof leader);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  int leader = 0;
  ASSERT_EQ(::read(ready[0], &leader, sizeof leader), static_cast<ssize_t>(sizeof leader));
  ::close(ready[0]);
  ASSERT_TRUE(eventually([&] { return settled(leader); }));

  // Alive: its record is locked, nothing of it is touched.
  Swept swept = start(records);
  EXPECT_EQ(swept.records, 0);
  EXPECT_EQ(membersOf(leader).size(), 3u);
  EXPECT_TRUE(fs::exists(turn));
  finish();

  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  const auto left = membersOf(leader);
  ASSERT_EQ(left.size(), 3u) << "nothing ended them with the runner here";
  swept = start(records);
  EXPECT_EQ(swept.records, 1);
  EXPECT_EQ(swept.processes, 3);
  EXPECT_EQ(swept.folders, 5);
  EXPECT_TRUE(eventually([&] {
    for (int pid : left) {
      if (running(pid)) return false;
    }
    return true;
  }));
  for (const auto& f : {turn, hook, socket, botRun, piBridge}) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(notes / "sub" / "mcp.json"));
  EXPECT_TRUE(fs::exists(victim / "sub" / "mcp.json"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
  // Only our own record is left, and an orderly end with nothing listed drops it too.
  EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);
  finish();
  EXPECT_TRUE(fs::is_empty(records));
}

// A group is ended only when its record proves it: the same boot, and a leader pid that names
// no other process now (a reused pid shows another start time).
TEST_F(Sweep, AGroupIsEndedOnlyWhenTheRecordProvesItIsTheDeadRunners) {
  struct Case {
    const char* what;
    bool sameBoot;
    int startShift;  // added to the leader's real start time in the record
    bool ended;
  };
  const Case cases[] = {
      {"the leader as recorded", true, 0, true},
      {"its pid now names a later process", true, -1, false},
      {"an earlier boot", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int leader = startGroup();
    ASSERT_TRUE(eventually([&] { return settled(leader); }));
    const auto members = membersOf(leader);
    const auto recorded = static_cast<std::int64_t>(startTimeOf(leader)) + c.startShift;
    writeRecord("dead.record", {Json{{"boot", c.sameBoot ? bootId() : "another-boot"}},
                                Json{{"group", leader}, {"start", recorded}}});
    start(records);
    finish();
    const auto anyRunning = [&] {
      return running(members[0]) || running(members[1]) || running(members[2]);
    };
    if (c.ended) {
      EXPECT_TRUE(eventually([&] { return !anyRunning(); }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(anyRunning());
    }
    EXPECT_FALSE(fs::exists(records / "dead.record"));
    endGroup(leader);
  }
}

TEST(SweepKinds, OnlyTheRunnersOwnFolderNamesAreSweepable) {
  EXPECT_TRUE(sweepable("/tmp/velmoran-tur-a1B2c3"));
  EXPECT_TRUE(sweepable("/tmp/velmoran-codex-hook-a1B2c3"));
  EXPECT_TRUE(sweepable("/tmp/vmbot-a1B2c3"));
  EXPECT_TRUE(sweepable("/home/u/.velmoran/pi-kopru/velmoran-pi-a1B2c3"));
  EXPECT_TRUE(sweepable("/home/u/work/.bots/run-1"));
  EXPECT_FALSE(sweepable("/tmp/velmoran-tur-"));
  EXPECT_FALSE(sweepable("/tmp/velmoran-tur-a1B2c3d"));
  EXPECT_FALSE(sweepable("velmoran-tur-a1B2c3"));  // relative
  EXPECT_FALSE(sweepable("/home/u/work/.bots"));
  EXPECT_FALSE(sweepable("/home/u/notes"));
  EXPECT_FALSE(sweepable("/home/u/work/.bots/.."));
}

}  // namespace
}  // namespace vm::runner::sweep
