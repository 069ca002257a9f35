#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/device/device_action.h"
#include "runner/device/exec_helpers.h"
#include "runner/device/executors.h"
#include "support/temp_dir.h"

namespace vm::device {
namespace {
using namespace std::chrono_literals;
using testing::run;

class RunCommand : public ::testing::Test {
 protected:
  vm::test::TempDir temp_;

  void SetUp() override {
    home_ = temp_.path().string();
    context_.home = home_;
    proc::Env env = proc::currentEnv();
    env["SHELL"] = "/bin/sh";
    env["LD_PRELOAD"] = "";
    env["BASH_ENV"] = "/nonexistent";
    env["VM_TEST_VALUE"] = "görünür";
    env["VELMORAN_DESKTOP_BRIDGE_TOKEN"] = "secret";
    context_.environment = env;
  }

  testing::Outcome cmd(const Json& params) {
    DeviceActionParse p = parseDeviceAction("run_command", params);
    EXPECT_TRUE(p.action) << p.problem;
    return run(*p.action, context_);
  }

  std::string home_;
  ExecContext context_;
};

TEST_F(RunCommand, ExitCodeOutputAndFolder) {
  auto r = cmd({{"command", "echo out; echo err >&2; pwd; exit 3"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["exitCode"], 3);  // a failing command is still a result
  EXPECT_EQ(r.data["timedOut"], false);
  EXPECT_EQ(r.data["stdout"], "out\n" + home_ + "\n");
  EXPECT_EQ(r.data["stderr"], "err\n");

  std::filesystem::create_directory(home_ + "/sub");
  r = cmd({{"command", "pwd"}, {"cwd", "~/sub"}});
  EXPECT_EQ(r.data["stdout"], home_ + "/sub\n");
}

TEST_F(RunCommand, ScrubbedEnvironment) {
  auto r = cmd({{"command",
                 "echo \"${LD_PRELOAD-unset} ${BASH_ENV-unset} "
                 "${VELMORAN_DESKTOP_BRIDGE_TOKEN-unset} $VM_TEST_VALUE\""}});
  EXPECT_EQ(r.data["stdout"], "unset unset unset görünür\n");
}

TEST_F(RunCommand, EmptyStandardInputReturnsAtOnce) {
  auto r = cmd({{"command", "cat; echo done"}, {"timeoutSec", 30}});
  EXPECT_EQ(r.data["stdout"], "done\n");
  EXPECT_EQ(r.data["timedOut"], false);
  EXPECT_LT(r.took, 10s);
}

TEST_F(RunCommand, TimeOutKillsTheWholeGroup) {
  // The background job shares the pipes: the answer can only come before the long drain grace
  // when it died with the command.
  context_.pipeDrainGrace = 60s;
  auto r = cmd({{"command", "sleep 40 & sleep 30"}, {"timeoutSec", 1}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["timedOut"], true);
  EXPECT_TRUE(r.data["exitCode"].is_null());
  EXPECT_LT(r.took, 10s);
}

TEST_F(RunCommand, EscapedGrandchildHoldingThePipe) {
  context_.pipeDrainGrace = 300ms;
  // setsid puts the grandchild outside the command's group; it keeps stdout open.
  const std::string pidFile = home_ + "/grandchild.pid";
  auto r =
      cmd({{"command", "echo hi; setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 20' & exit 0"},
           {"timeoutSec", 60}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["exitCode"], 0);
  EXPECT_EQ(r.data["stdout"], "hi\n");
  EXPECT_LT(r.took, 5s);
  // The answer may come before the grandchild has even written its pid.
  pid_t pid = 0;
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       !(std::ifstream(pidFile) >> pid) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (pid > 1) ::kill(pid, SIGKILL);
}

int openDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

TEST_F(RunCommand, BackgroundChildHoldingThePipesKeepsNoDescriptors) {
  context_.pipeDrainGrace = 50ms;
  DeviceActionParse p = parseDeviceAction("run_command", {{"command", "sleep 60 & echo $!"}});
  ASSERT_TRUE(p.action) << p.problem;
  boost::asio::io_context io;
  // A first command sets up what the io_context keeps for good (its epoll, timer and wake-up
  // descriptors).
  bool warmedUp = false;
  execute(io, *parseDeviceAction("run_command", {{"command", "true"}}).action, context_,
          [&](Json, std::exception_ptr) { warmedUp = true; });
  while (!warmedUp && io.run_one() > 0) {
  }
  while (io.poll() > 0) {
  }
  io.restart();
  const int baseline = openDescriptors();
  std::vector<pid_t> sleepers;
  for (int i = 0; i < 5; ++i) {
    execute(io, *p.action, context_, [&](Json data, std::exception_ptr error) {
      ASSERT_FALSE(error);
      sleepers.push_back(std::stoi(data["stdout"].get<std::string>()));
    });
  }
  while (sleepers.size() < 5 && io.run_one() > 0) {
  }
  while (io.poll() > 0) {
  }
  const int after = openDescriptors();
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  ASSERT_EQ(sleepers.size(), 5u);
  EXPECT_LE(after, baseline);
}

// Waits (up to 30 s) until everything written to the command's standard output has been read
// from the pipe, so the next write reaches the reader as a piece of its own even when the
// reader is slow to be scheduled. Falls back to a short pause where perl is missing.
const char* const kDrained =
    "drained() { perl -e '$n = pack(\"i\", 0); for (1 .. 3000) { ioctl(STDOUT, 0x541B, $n) "
    "or exit 1; exit 0 unless unpack(\"i\", $n); select(undef, undef, undef, 0.01) } exit 1' "
    "2>/dev/null || sleep 0.1; }\n";

TEST_F(RunCommand, OutputBudgetAndCap) {
  // 65 000 bytes leave room, so the next 2 000 are kept whole; capText then cuts to 65 536.
  // Everything after that is dropped.
  auto r = cmd({{"command", std::string(kDrained) +
                                "head -c 65000 /dev/zero | tr '\\0' a; drained; head -c 2000 "
                                "/dev/zero | tr '\\0' b; drained; echo late >&2; head -c 100000 "
                                "/dev/zero"}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["stdout"],
            std::string(65000, 'a') + std::string(536, 'b') + "\n… (1464 bayt kırpıldı)");
  EXPECT_EQ(r.data["stderr"], "");
}

TEST_F(RunCommand, SplitUtf8AcrossPiecesDecodesWhole) {
  auto r = cmd({{"command", std::string(kDrained) + "printf '\\303'; drained; printf '\\247\\n'"}});
  EXPECT_EQ(r.data["stdout"], "ç\n");
}

TEST_F(RunCommand, CancelKills) {
  context_.cancel.cancel("link lost");
  auto r = cmd({{"command", "sleep 30"}});
  EXPECT_LT(r.took, 10s);
  EXPECT_TRUE(r.data["exitCode"].is_null());
}

TEST_F(RunCommand, ARunnerStoppingMidCommandFreesTheCommand) {
  const std::string pidFile = home_ + "/pid";
  auto sentinel = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = sentinel;
  bool answered = false;
  {
    boost::asio::io_context io;
    DeviceActionParse p = parseDeviceAction(
        "run_command",
        {{"command", "echo $$ > " + pidFile + "; exec sleep 30"}, {"timeoutSec", 60}});
    ASSERT_TRUE(p.action) << p.problem;
    execute(io, *p.action, context_,
            [&answered, keep = std::move(sentinel)](Json, std::exception_ptr) { answered = true; });
    while (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0) {
      io.run_for(10ms);
    }
    // The runner's loop ends with the command still running, as when the runner is stopped.
  }
  ::kill(std::stoi([&] {
           std::ifstream in(pidFile);
           std::string text;
           std::getline(in, text);
           return text;
         }()),
         SIGKILL);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(watch.expired()) << "the running command and its child still hold each other";
}

TEST_F(RunCommand, StartFailure) {
  auto r = cmd({{"command", "true"}, {"cwd", "does/not/exist"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("komut başlatılamadı: ", 0), 0u) << *r.error;
}

}  // namespace
}  // namespace vm::device
