// Children started for real: streams, exit and close, what they inherit, and tree kills.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/sys/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vm::proc;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  std::string out, err;
  std::vector<std::string> events;
  std::optional<int> code, signal;
};

// Starts `args[0]` with the rest, runs the io_context until nothing is left, records it all.
Outcome runToEnd(const std::vector<std::string>& args, SpawnOptions options = {},
                 const std::function<void(Child&)>& afterStart = {}) {
  boost::asio::io_context io;
  Outcome r;
  auto child = spawnCommand(io, args[0], {args.begin() + 1, args.end()}, options);
  child->onStdout([&](std::string_view b) { r.out += b; });
  child->onStderr([&](std::string_view b) { r.err += b; });
  child->onExit([&](auto code, auto sig) {
    r.events.push_back("exit");
    r.code = code;
    r.signal = sig;
  });
  child->onClose([&](auto code, auto sig) {
    r.events.push_back("close");
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(sig, r.signal);
  });
  if (afterStart) afterStart(*child);
  io.run();
  EXPECT_TRUE(child->closed());
  return r;
}

std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "?";
}

}  // namespace

class ProcessSpawn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initRunnerProcess(); }
};

TEST_F(ProcessSpawn, StreamsThenExitThenClose) {
  Outcome r = runToEnd({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.signal, std::nullopt);
  EXPECT_EQ(r.events, (std::vector<std::string>{"exit", "close"}));
}

TEST_F(ProcessSpawn, CloseWaitsForOutputHeldByAGrandchild) {
  // The child exits at once; its background job keeps the pipe until it has written.
  Outcome r =
      runToEnd({"/bin/sh", "-c", "(read x; echo late) & exit 0"},
               SpawnOptions{.stdinMode = StdinMode::pipe}, [](Child& c) { c.writeStdin("go\n"); });
  EXPECT_EQ(r.out, "late\n");
  EXPECT_EQ(r.events, (std::vector<std::string>{"exit", "close"}));
}

// A paused child's output waits in its pipe (the child blocks on it) and arrives whole once
// reading resumes; a child abandoned while paused still closes.
TEST_F(ProcessSpawn, PausedOutputWaitsInThePipe) {
  boost::asio::io_context io;
  std::size_t got = 0;
  bool closed = false;
  auto child = spawnCommand(io, "/bin/sh", {"-c", "yes | head -c 3000000"});
  child->onStdout([&](std::string_view b) {
    if (got == 0) child->pauseOutput(true);
    got += b.size();
  });
  child->onClose([&](auto, auto) { closed = true; });
  while (got == 0) io.run_one();
  const std::size_t first = got;
  io.run_for(300ms);
  EXPECT_EQ(got, first);
  EXPECT_FALSE(closed);
  child->pauseOutput(false);
  io.run();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, 3000000u);

  boost::asio::io_context io2;
  closed = false;
  auto held = spawnCommand(io2, "yes", {});
  held->onStdout([&](std::string_view) { held->pauseOutput(true); });
  held->onClose([&](auto, auto) { closed = true; });
  io2.run_for(100ms);
  killTree(*held);
  held->abandonOutput();
  io2.run_for(10s);
  EXPECT_TRUE(closed);
}

TEST_F(ProcessSpawn, StdinIsDevNullUnlessPiped) {
  EXPECT_EQ(runToEnd({"readlink", "/proc/self/fd/0"}).out, "/dev/null\n");
  Outcome piped = runToEnd({"cat"}, SpawnOptions{.stdinMode = StdinMode::pipe}, [](Child& c) {
    c.writeStdin("hello ");
    c.writeStdin(std::string(200000, 'x'));  // more than a pipe holds
    c.closeStdin();
  });
  EXPECT_EQ(piped.out, "hello " + std::string(200000, 'x'));
}

TEST_F(ProcessSpawn, InheritsNoDescriptorsBeyondTheStandardOnes) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without SOCK_CLOEXEC
  ASSERT_GE(sock, 0);
  int high = ::dup2(sock, 200);
  ASSERT_EQ(high, 200);
  // ls's own directory handle is 3.
  Outcome r = runToEnd({"ls", "-1", "/proc/self/fd"});
  ::close(high);
  ::close(sock);
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST_F(ProcessSpawn, StartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ign {
  }, oldInt{}, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &oldInt);
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  Outcome r = runToEnd({"cat", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_EQ(statusField(r.out, "SigIgn"), "\t0000000000000000");
  EXPECT_EQ(statusField(r.out, "SigBlk"), "\t0000000000000000");
}

TEST_F(ProcessSpawn, RunsInItsOwnGroupAndSession) {
  // Fields 5 and 6 of /proc/<pid>/stat: process group and session.
  const std::vector<std::string> cmd = {"/bin/sh", "-c", "cut -d' ' -f5,6 /proc/$$/stat"};
  int pid = 0;
  Outcome session = runToEnd(cmd, {}, [&](Child& c) { pid = c.pid(); });
  EXPECT_EQ(session.out, std::to_string(pid) + " " + std::to_string(pid) + "\n");
  Outcome group =
      runToEnd(cmd, SpawnOptions{.newSession = false}, [&](Child& c) { pid = c.pid(); });
  EXPECT_EQ(group.out, std::to_string(pid) + " " + std::to_string(::getsid(0)) + "\n");
}

TEST_F(ProcessSpawn, EnvironmentCwdAndMergedStderr) {
  ::setenv("VM_TEST_SEEN", "yes", 1);
  EXPECT_EQ(runToEnd({"/bin/sh", "-c", "echo $VM_TEST_SEEN"}).out, "yes\n");
  ::unsetenv("VM_TEST_SEEN");
  EXPECT_EQ(runToEnd({"/bin/sh", "-c", "echo ${VM_TEST_SEEN:-gone}"}).out, "gone\n");

  Outcome own = runToEnd({"/bin/sh", "-c", "echo $ONLY; pwd; echo e >&2"},
                         SpawnOptions{.cwd = "/tmp",
                                      .env = Env{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}},
                                      .mergeStderr = true});
  EXPECT_EQ(own.out, "this\n/tmp\ne\n");
  EXPECT_EQ(own.err, "");
}

TEST_F(ProcessSpawn, StartFailuresThrowNodeLikeErrors) {
  boost::asio::io_context io;
  auto expectError = [&](const std::string& cmd, const SpawnOptions& o, const std::string& text) {
    try {
      spawnCommand(io, cmd, {}, o);
      ADD_FAILURE() << cmd << " started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  expectError("vm-no-such-program", {}, "spawn vm-no-such-program ENOENT");
  const vm::test::TempDir temp;
  const std::string dir = temp.path().string();
  std::ofstream(dir + "/noexec") << "#!/bin/sh\n";
  ::chmod((dir + "/noexec").c_str(), 0644);
  expectError(dir + "/noexec", {}, "spawn " + dir + "/noexec EACCES");
  // The child's own PATH is searched, not ours.
  expectError("noexec", SpawnOptions{.env = Env{{"PATH", dir}}}, "spawn noexec EACCES");
  expectError("sh", SpawnOptions{.env = Env{{"PATH", dir}}}, "spawn sh ENOENT");
  expectError("/bin/true", SpawnOptions{.cwd = dir + "/missing"}, "spawn /bin/true ENOENT");
  // Batch-file arguments are refused before anything starts; other programs take them as is.
  EXPECT_THROW(spawnCommand(io, "tool.cmd", {"a\nb"}, SpawnOptions{.platform = Platform::win32}),
               std::invalid_argument);
  EXPECT_THROW(spawnCommand(io, "tool.exe", {"a\nb"}, SpawnOptions{.platform = Platform::win32}),
               SpawnError);
  EXPECT_EQ(io.poll(), 0u);
}

TEST_F(ProcessSpawn, KillTreeEscalatesWhenTermIsIgnored) {
  Outcome r = runToEnd(
      {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, {},
      [](Child& c) { c.onStdout([&c](std::string_view) { killTree(c, std::nullopt, 50ms); }); });
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST_F(ProcessSpawn, KillTreeReachesAGrandchildAfterTheLeaderLeft) {
  // We adopt orphans so the grandchild's end can be observed here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int grandchild = 0;
  std::string line;
  // The grandchild ignores SIGTERM, reports its pid once that is so, and lets go of our pipe.
  Outcome r = runToEnd(
      {"/bin/sh", "-c",
       "(trap '' TERM; exec sh -c 'echo $$; exec sleep 1000 </dev/null >/dev/null 2>&1') & wait"},
      {}, [&](Child& c) {
        c.onStdout([&](std::string_view b) {
          line += b;
          if (line.back() != '\n') return;
          grandchild = std::stoi(line);
          killTree(c, std::nullopt, 50ms);
        });
      });
  EXPECT_EQ(r.signal, SIGTERM);  // the leader took SIGTERM
  ASSERT_GT(grandchild, 0);
  // Bounded, so a grandchild that was spared fails the test instead of hanging it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(pidfd, 0);
  pollfd pfd{pidfd, POLLIN, 0};
  bool ended = ::poll(&pfd, 1, 30000) == 1;
  ::close(pidfd);
  if (!ended) ::kill(grandchild, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << std::hex << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessSpawn, KillTreeTimerEndsWithTheTreeAndSkipsFinishedChildren) {
  boost::asio::io_context io;
  auto child = spawnCommand(io, "/bin/sh", {"-c", "echo ready; exec sleep 1000"});
  child->onStdout([&](std::string_view) { killTree(*child, std::nullopt, std::chrono::hours(1)); });
  // The hour-long timer must be cancelled once the group is gone, or run() would not return.
  io.run_for(120s);
  ASSERT_TRUE(io.stopped());
  EXPECT_EQ(child->signalCode(), SIGTERM);
  // A finished child: nothing is signalled and no timer is armed.
  io.restart();
  killTree(*child);
  EXPECT_EQ(io.poll(), 0u);
}

namespace {
// Waits (bounded) for a process that is not our child to end.
bool endsWithin(int pid, int ms) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return true;  // already gone
  pollfd pfd{pidfd, POLLIN, 0};
  const bool ended = ::poll(&pfd, 1, ms) == 1;
  ::close(pidfd);
  return ended;
}
}  // namespace

// The child ended but left a member of its group behind: killTree still reaches the group.
TEST_F(ProcessSpawn, KillTreeReachesTheGroupAfterTheChildEnded) {
  boost::asio::io_context io;
  auto child =
      spawnCommand(io, "/bin/sh", {"-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"});
  std::string line;
  child->onStdout([&](std::string_view b) { line += b; });
  child->onClose([&](auto code, auto) {
    EXPECT_EQ(code, 0);
    killTree(*child, std::nullopt, 50ms);
  });
  io.run_for(30s);
  ASSERT_FALSE(line.empty());
  const int left = std::stoi(line);
  EXPECT_TRUE(endsWithin(left, 10000));
  ::kill(left, SIGKILL);
}

// A grandchild that left the group holds the output pipe: abandoning the output closes the
// child all the same.
TEST_F(ProcessSpawn, AbandonedOutputLetsTheChildClose) {
  boost::asio::io_context io;
  auto child = spawnCommand(io, "/bin/sh", {"-c", "setsid sleep 1000 & echo $!"});
  std::string line;
  bool closed = false;
  child->onStdout([&](std::string_view b) { line += b; });
  child->onExit([&](auto, auto) { child->abandonOutput(); });
  child->onClose([&](auto code, auto) {
    closed = true;
    EXPECT_EQ(code, 0);
  });
  io.run_for(30s);
  EXPECT_TRUE(closed);
  if (!line.empty()) ::kill(std::stoi(line), SIGKILL);
}

// Paused output stays in the pipes (the child blocks on them) and follows on resume, nothing
// lost; a paused child whose output is abandoned still closes.
TEST_F(ProcessSpawn, PausedOutputWaitsInThePipesAndFollowsOnResume) {
  boost::asio::io_context io;
  auto child = spawnCommand(io, "/bin/sh",
                            {"-c", "head -c 2000000 /dev/zero; head -c 2000000 /dev/zero 1>&2"});
  std::size_t out = 0, err = 0;
  bool exited = false, closed = false;
  child->onStdout([&](std::string_view b) {
    out += b.size();
    child->pauseOutput(true);
  });
  child->onStderr([&](std::string_view b) { err += b.size(); });
  child->onExit([&](auto, auto) { exited = true; });
  child->onClose([&](auto, auto) { closed = true; });
  // The first piece pauses the output; then, for a while, nothing more comes.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       out == 0 && std::chrono::steady_clock::now() < until;) {
    io.restart();
    io.run_one_for(100ms);
  }
  ASSERT_GT(out, 0u);
  io.restart();
  io.run_for(1s);
  EXPECT_LT(out, 1000000u);  // the rest is still in the child
  EXPECT_FALSE(exited);
  child->onStdout([&](std::string_view b) { out += b.size(); });
  child->pauseOutput(false);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !closed && std::chrono::steady_clock::now() < until;) {
    io.restart();
    io.run_one_for(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(out, 2000000u);
  EXPECT_EQ(err, 2000000u);

  auto held = spawnCommand(io, "/bin/sh", {"-c", "head -c 2000000 /dev/zero"});
  bool heldClosed = false;
  held->onStdout([&](std::string_view) { held->pauseOutput(true); });
  held->onClose([&](auto, auto) { heldClosed = true; });
  io.restart();
  io.run_for(500ms);
  held->abandonOutput();  // the child then ends on a broken pipe
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !heldClosed && std::chrono::steady_clock::now() < until;) {
    io.restart();
    io.run_one_for(100ms);
  }
  EXPECT_TRUE(heldClosed);
}
