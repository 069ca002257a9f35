// The one child set-up: what every kind of child inherits, and how a failed start is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/process.h"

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
