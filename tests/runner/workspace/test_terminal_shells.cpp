// Real shells: a pseudo-terminal that `stty` measures, exit codes, output that must arrive
// before the end, hang-up and kill, and the same ends on pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/async/scheduler.h"
#include "runner/workspace/shell_process.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace vm::workspace {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Recorder {
  std::string output;
  std::optional<std::optional<int>> exit;
  std::size_t outputAtExit = 0;
  void attach(PtyProcess& shell) {
    shell.onData([this](const std::string& text) { output += text; });
    shell.onExit([this](std::optional<int> code) {
      exit = code;
      outputAtExit = output.size();
    });
  }
};

class ShellTest : public ::testing::Test {
 protected:
  vm::test::TempDir temp_;

  void SetUp() override { dir_ = temp_.path(); }

  ShellSpawnOptions options(int cols = 80, int rows = 24) {
    proc::Env env = proc::currentEnv();
    env["TERM"] = "xterm-256color";
    env["PS1"] = "$ ";
    env.erase("ENV");
    return {dir_.string(), cols, rows, env};
  }

  // Runs the loop until `done` holds; false after 20 s of real time (a hung shell).
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(50ms);
    }
    return true;
  }

  int pidFrom(const std::string& name) {
    int pid = 0;
    EXPECT_TRUE(runUntil([&] {
      std::ifstream in(dir_ / name);
      return static_cast<bool>(in >> pid);
    }));
    return pid;
  }

  // Gone and reaped: a zombie would still answer signal 0.
  static bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  boost::asio::io_context io_;
  std::shared_ptr<testing::ManualScheduler> manual_ = std::make_shared<testing::ManualScheduler>();
  fs::path dir_;
};

TEST_F(ShellTest, PtyAvailableHere) { EXPECT_TRUE(ptyAvailable()); }

TEST_F(ShellTest, PtyWindowSizeFollowsResize) {
  auto spawn = makePtySpawner(io_, makeAsioScheduler(io_));
  auto shell = spawn("/bin/sh", {}, options(80, 24));
  Recorder rec;
  rec.attach(*shell);
  shell->write("stty size\r");
  ASSERT_TRUE(runUntil([&] { return rec.output.find("24 80\r\n") != std::string::npos; }))
      << rec.output;
  shell->resize(132, 43);
  shell->write("stty size; echo \"$TERM\"\r");
  ASSERT_TRUE(runUntil([&] { return rec.output.find("43 132\r\n") != std::string::npos; }))
      << rec.output;
  shell->write("exit 7\r");
  ASSERT_TRUE(runUntil([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(*rec.exit, 7);
  EXPECT_NE(rec.output.find("xterm-256color"), std::string::npos);
}

TEST_F(ShellTest, PtyOutputArrivesBeforeTheExit) {
  auto spawn = makePtySpawner(io_, makeAsioScheduler(io_));
  auto shell = spawn("/bin/sh",
                     {"-c",
                      "printf 'çıktı %s' \"$(pwd)\"; head -c 200000 /dev/zero | "
                      "tr '\\0' y; exit 3"},
                     options());
  Recorder rec;
  rec.attach(*shell);
  ASSERT_TRUE(runUntil([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(*rec.exit, 3);
  const std::string head = "çıktı " + dir_.string();
  ASSERT_TRUE(rec.output.starts_with(head)) << rec.output.substr(0, 200);
  EXPECT_EQ(std::count(rec.output.begin() + head.size(), rec.output.end(), 'y'), 200000);
  EXPECT_EQ(rec.outputAtExit, rec.output.size());
}

TEST_F(ShellTest, PtyShellEndedBySignalHasNoCode) {
  auto spawn = makePtySpawner(io_, makeAsioScheduler(io_));
  auto shell = spawn("/bin/sh", {"-c", "kill -TERM $$"}, options());
  Recorder rec;
  rec.attach(*shell);
  ASSERT_TRUE(runUntil([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(*rec.exit, std::nullopt);
}

TEST_F(ShellTest, PtyStartFailuresAreErrors) {
  auto spawn = makePtySpawner(io_, makeAsioScheduler(io_));
  try {
    spawn("/yok/kabuk", {}, options());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "spawn /yok/kabuk ENOENT");
  }
  auto opts = options();
  opts.cwd = (dir_ / "gitti").string();
  EXPECT_THROW(spawn("/bin/sh", {}, opts), std::runtime_error);
}

TEST_F(ShellTest, PtyEndIsBoundedWhenABackgroundJobHoldsTheTerminal) {
  auto spawn = makePtySpawner(io_, manual_);
  auto shell = spawn("/bin/sh", {"-c", "sleep 30 & echo $! > bg; printf son; exit 0"}, options());
  Recorder rec;
  rec.attach(*shell);
  int bg = pidFrom("bg");
  ASSERT_TRUE(runUntil([&] { return !manual_->pending(kShellDrainMs).empty(); }));
  EXPECT_FALSE(rec.exit);
  ASSERT_TRUE(manual_->fire(kShellDrainMs));
  ASSERT_EQ(rec.exit, std::optional<int>(0));
  EXPECT_EQ(rec.output, "son");
  // Closing the terminal hangs up the job that held it.
  EXPECT_TRUE(runUntil([&] { return gone(bg); }));
}

TEST_F(ShellTest, PtyKillHangsUpThenKills) {
  auto spawn = makePtySpawner(io_, manual_);
  auto shell =
      spawn("/bin/sh", {"-c", "trap '' HUP; echo $$ > pid; while :; do sleep 1; done"}, options());
  Recorder rec;
  rec.attach(*shell);
  int pid = pidFrom("pid");
  shell->kill();
  shell.reset();  // the handle may go at once; the shell is still followed to its end
  for (int i = 0; i < 5; ++i) io_.poll();
  EXPECT_FALSE(gone(pid));
  ASSERT_TRUE(manual_->fire(kShellKillGraceMs));
  EXPECT_TRUE(runUntil([&] { return gone(pid); }));
  EXPECT_FALSE(rec.exit);  // a killed shell's end is the host's to report, not the handle's
}

// With job control each job has a group of its own, and a job's daemonised child belongs to no
// job at all: only the session holds them.
TEST_F(ShellTest, PtyKillEndsEveryProcessOfTheShellsSession) {
  auto spawn = makePtySpawner(io_, manual_);
  auto shell = spawn("/bin/sh",
                     {"-c",
                      "set -m; sleep 30 & echo $! > bg; (sleep 31 & echo $! > orphan); "
                      "echo $$ > pid; wait"},
                     options());
  Recorder rec;
  rec.attach(*shell);
  const int bg = pidFrom("bg");
  const int orphan = pidFrom("orphan");
  const int pid = pidFrom("pid");
  ASSERT_NE(::getpgid(bg), pid);
  ASSERT_EQ(::getsid(orphan), pid);
  shell->kill();
  EXPECT_TRUE(runUntil([&] { return gone(pid) && gone(orphan) && gone(bg); }));
  for (int p : {bg, orphan}) ::kill(p, SIGKILL);
}

TEST_F(ShellTest, PtyPausedOutputIsReadOnAfterResumeAndNotLost) {
  auto spawn = makePtySpawner(io_, manual_);
  auto shell = spawn("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' y; exit 2"}, options());
  Recorder rec;
  shell->onData([&](const std::string& text) {
    rec.output += text;
    shell->pauseOutput(true);
  });
  shell->onExit([&](std::optional<int> code) { rec.exit = code; });
  ASSERT_TRUE(runUntil([&] { return !rec.output.empty(); }));
  // The shell is blocked on a full terminal while nothing reads it; its end waits too.
  for (int i = 0; i < 20; ++i) io_.poll();
  std::size_t held = rec.output.size();
  EXPECT_LT(held, 300000u);
  EXPECT_FALSE(rec.exit);
  shell->onData([&](const std::string& text) { rec.output += text; });
  shell->pauseOutput(false);
  ASSERT_TRUE(runUntil([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(*rec.exit, 2);
  EXPECT_EQ(std::count(rec.output.begin(), rec.output.end(), 'y'), 300000);
}

TEST_F(ShellTest, PipeShellEchoesRunsAndDrainsBeforeItsEnd) {
  auto spawn = makePipeSpawner(io_, makeAsioScheduler(io_));
  auto shell = spawn("/bin/sh", {"-s"}, options());
  Recorder rec;
  rec.attach(*shell);
  shell->write("echo a; echo b 1>&2\r");
  ASSERT_TRUE(runUntil([&] { return rec.output.find("b\r\n") != std::string::npos; }));
  EXPECT_TRUE(rec.output.starts_with("echo a; echo b 1>&2\r\n")) << rec.output;
  shell->resize(10, 10);  // no effect in pipe mode
  shell->write("head -c 300000 /dev/zero | tr '\\0' '\\171'; exit 5\n");
  ASSERT_TRUE(runUntil([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(*rec.exit, 5);
  EXPECT_EQ(std::count(rec.output.begin(), rec.output.end(), 'y'), 300000);
  EXPECT_EQ(rec.outputAtExit, rec.output.size());
}

// Pipe mode holds back as a terminal does: what a paused shell prints waits in its pipes, on
// standard output and error alike, and nothing is lost or reported ended before it is read.
TEST_F(ShellTest, PipePausedOutputIsReadOnAfterResumeAndNotLost) {
  auto spawn = makePipeSpawner(io_, makeAsioScheduler(io_));
  auto shell = spawn("/bin/sh",
                     {"-c",
                      "head -c 3000000 /dev/zero | tr '\\0' y; "
                      "head -c 3000000 /dev/zero | tr '\\0' z 1>&2; exit 2"},
                     options());
  Recorder rec;
  shell->onData([&](const std::string& text) {
    rec.output += text;
    shell->pauseOutput(true);
  });
  shell->onExit([&](std::optional<int> code) { rec.exit = code; });
  ASSERT_TRUE(runUntil([&] { return !rec.output.empty(); }));
  // A pipe holds 64 KiB: the shell is blocked well before its 6 MB, and its end waits too,
  // past the drain time that bounds an end with open pipes.
  auto until = std::chrono::steady_clock::now() + kShellDrainMs + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    io_.restart();
    io_.run_one_for(50ms);
  }
  EXPECT_LT(rec.output.size(), 1000000u);
  EXPECT_FALSE(rec.exit);
  shell->onData([&](const std::string& text) { rec.output += text; });
  shell->pauseOutput(false);
  ASSERT_TRUE(runUntil([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(*rec.exit, 2);
  EXPECT_EQ(std::count(rec.output.begin(), rec.output.end(), 'y'), 3000000);
  EXPECT_EQ(std::count(rec.output.begin(), rec.output.end(), 'z'), 3000000);
}

TEST_F(ShellTest, PipeShellEndIsBoundedWhenABackgroundJobHoldsThePipes) {
  auto spawn = makePipeSpawner(io_, manual_);
  auto shell = spawn("/bin/sh", {"-s"}, options());
  Recorder rec;
  rec.attach(*shell);
  shell->write("sleep 30 & echo $! > bg; echo erken; exit 4\r");
  int bg = pidFrom("bg");
  ASSERT_TRUE(runUntil([&] { return !manual_->pending(kShellDrainMs).empty(); }));
  ASSERT_TRUE(runUntil([&] { return rec.output.find("erken\r\n") != std::string::npos; }));
  EXPECT_FALSE(rec.exit);
  ASSERT_TRUE(manual_->fire(kShellDrainMs));
  EXPECT_EQ(rec.exit, std::optional<int>(4));
  ::kill(bg, SIGKILL);
}

TEST_F(ShellTest, PipeShellEndsWithoutCodeOnSignalOrWhenNotStartable) {
  auto spawn = makePipeSpawner(io_, makeAsioScheduler(io_));
  auto shell = spawn("/bin/sh", {"-s"}, options());
  Recorder rec;
  rec.attach(*shell);
  shell->write("kill -KILL $$\r");
  ASSERT_TRUE(runUntil([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(*rec.exit, std::nullopt);

  auto missing = spawn("/yok/kabuk", {"-s"}, options());
  Recorder none;
  none.attach(*missing);
  EXPECT_FALSE(none.exit);  // reported after the caller has announced the shell
  ASSERT_TRUE(runUntil([&] { return none.exit.has_value(); }));
  EXPECT_EQ(*none.exit, std::nullopt);
}

TEST_F(ShellTest, PipeShellKillEndsItsCommandsToo) {
  auto spawn = makePipeSpawner(io_, makeAsioScheduler(io_));
  auto shell = spawn("/bin/sh", {"-s"}, options());
  Recorder rec;
  rec.attach(*shell);
  shell->write("sleep 30 & echo $! > bg; wait\r");
  int bg = pidFrom("bg");
  shell->kill();
  EXPECT_TRUE(runUntil([&] { return gone(bg); }));
}

}  // namespace
}  // namespace vm::workspace
