// The one child set-up: what every kind of child inherits, and how a failed start is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/process.h"

using namespace vm::proc;

namespace {

// Everything the child writes to the pipe until every holder of its write end has gone.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Launched {
  std::string out;
  int pid = -1;
};

// Launches `script` under /bin/sh with its standard output and error on one pipe.
Launched launchScript(const std::string& script, LaunchOptions options) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  options.path = "/bin/sh";
  options.argv = {"sh", "-c", script};
  options.env = currentEnv();
  options.stdio = {-1, pipeFds[1], pipeFds[1]};
  Launched run;
  run.pid = launch(options);
  ::close(pipeFds[1]);
  run.out = readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  if (run.pid > 0) ::waitpid(run.pid, nullptr, 0);
  return run;
}

}  // namespace

TEST(ProcessLaunch, EveryKindOfChildGetsOnlyItsStandardStreams) {
  const int opened = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  const int leaked = ::dup2(opened, 200);
  ASSERT_EQ(leaked, 200);
  struct Case {
    const char* name;
    LaunchOptions options;
  };
  const Case cases[] = {
      {"session", {.group = LaunchOptions::Group::session}},
      {"own group", {.group = LaunchOptions::Group::own}},
      {"parent's group", {.group = LaunchOptions::Group::inherit}},
      {"detached", {.detached = true}},
  };
  for (const auto& c : cases) {
    // The shell lists its own descriptors; 3 is the folder it reads for that.
    const Launched run = launchScript("cd /proc/self/fd && echo *", c.options);
    EXPECT_EQ(run.out, "0 1 2 3\n") << c.name;
  }
  ::close(leaked);
  ::close(opened);
}

TEST(ProcessLaunch, StreamsCwdGroupAndDetachment) {
  const Launched streams =
      launchScript("readlink /proc/self/fd/0; echo out; echo err >&2; pwd", {.cwd = "/"});
  EXPECT_EQ(streams.out, "/dev/null\nout\nerr\n/\n");

  const Launched own =
      launchScript("cut -d' ' -f5,6 /proc/$$/stat", {.group = LaunchOptions::Group::own});
  EXPECT_EQ(own.out, std::to_string(own.pid) + " " + std::to_string(::getsid(0)) + "\n");

  // Nobody here has to reap a detached child: it is not ours.
  const Launched detached = launchScript("echo $PPID", {.detached = true});
  EXPECT_EQ(detached.pid, 0);
  EXPECT_NE(detached.out, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(detached.out.empty());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours is left
}

TEST(ProcessLaunch, FailuresNameTheStepAndTheProgram) {
  const std::string dir = ::testing::TempDir() + "vm-launch-" + std::to_string(::getpid());
  struct Case {
    LaunchOptions options;
    LaunchError::Step step;
    std::string text;
  };
  const Case cases[] = {
      {{.path = dir + "/missing", .argv = {"tool"}}, LaunchError::Step::exec, "spawn tool ENOENT"},
      {{.path = "/bin/true", .argv = {"/bin/true"}, .cwd = dir + "/missing"},
       LaunchError::Step::chdir,
       "spawn /bin/true ENOENT"},
      {{.path = "/bin/true", .argv = {"/bin/true"}, .cwd = dir + "/missing", .detached = true},
       LaunchError::Step::chdir,
       "spawn /bin/true ENOENT"},
  };
  for (const auto& c : cases) {
    try {
      launch(c.options);
      ADD_FAILURE() << c.text << ": started";
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.step(), c.step) << c.text;
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.errnum(), ENOENT);
    }
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // failed children are reaped
}

// Linux sends the parent-death signal when the launching thread ends: a child launched from a
// thread that has ended lives on, and ends when the process does.
TEST(ProcessLaunch, AChildToEndWithItsParentOutlivesTheLaunchingThreadNotTheProcess) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    int child = -1;
    std::thread([&] {
      try {
        child = launch({.path = "/bin/sleep",
                        .argv = {"sleep", "300"},
                        .env = currentEnv(),
                        .parentDeathSignal = SIGKILL});
      } catch (...) {
      }
    }).join();
    [[maybe_unused]] ssize_t n = ::write(report[1], &child, sizeof child);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  int child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  // Gone, or a zombie waiting for whoever inherited it to reap it (its parent, which never
  // reaps, keeps a killed child a zombie: signal 0 would still reach it).
  auto ended = [child] {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    return !std::getline(in, text) || text.substr(text.rfind(')') + 2, 1) == "Z";
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended()) << "ended with the thread that launched it";
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "outlived the process that launched it";
  if (!gone) ::kill(child, SIGKILL);
}

TEST(ProcessLaunch, TheGroupObserverIsToldOfChildrenInAGroupOfTheirOwn) {
  std::vector<int> seen;
  setGroupLaunchObserver([&](int pid) { seen.push_back(pid); });
  const Launched session = launchScript("true", {});
  const Launched own = launchScript("true", {.group = LaunchOptions::Group::own});
  launchScript("true", {.group = LaunchOptions::Group::inherit});
  setGroupLaunchObserver(nullptr);
  launchScript("true", {});
  EXPECT_EQ(seen, (std::vector<int>{session.pid, own.pid}));
}
