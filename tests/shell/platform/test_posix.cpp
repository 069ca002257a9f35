#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "shell/app/shell_fixture.h"
#include "shell/platform/platform.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace vm::shell {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::writeFile;

class ShellCorePosixPieces : public ::testing::Test {
 protected:
  vm::test::TempDir temp;
  std::filesystem::path dir = temp.path();
};

TEST_F(ShellCorePosixPieces, OwnerOnlyFileIsPrivateFromTheStartAndOnReplacement) {
  const auto file = dir / "new" / "dugum.json";
  ASSERT_TRUE(posixWriteFileOwnerOnly(file, "{\"token\":\"a\"}"));
  EXPECT_EQ(fileMode(file), 0600u);
  writeFile(dir / "open.json", "old old old");
  ::chmod((dir / "open.json").c_str(), 0644);
  ASSERT_TRUE(posixWriteFileOwnerOnly(dir / "open.json", "new"));
  EXPECT_EQ(fileMode(dir / "open.json"), 0600u);
  EXPECT_EQ(readFile(dir / "open.json"), "new");
  EXPECT_FALSE(posixWriteFileOwnerOnly(dir / "new" / "dugum.json" / "x", "y"));
  // A planted link is not followed to write the token elsewhere.
  writeFile(dir / "elsewhere", "keep");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.json");
  EXPECT_FALSE(posixWriteFileOwnerOnly(dir / "link.json", "token"));
  EXPECT_EQ(readFile(dir / "elsewhere"), "keep");
}

TEST_F(ShellCorePosixPieces, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const auto file = dir / "cfg" / "ayarlar.json";
  writeFile(file, "old");
  ASSERT_TRUE(posixWriteFileAtomic(file, "new bytes", false));
  EXPECT_EQ(readFile(file), "new bytes");
  ASSERT_TRUE(posixWriteFileAtomic(file, "private", true));
  EXPECT_EQ(fileMode(file), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "cfg")) ++entries;
  EXPECT_EQ(entries, 1u);
  // A folder in the way: an error, the old content kept.
  std::filesystem::create_directories(dir / "blocked");
  Status failed = posixWriteFileAtomic(dir / "blocked", "x", false);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(failed.error.empty());
}

TEST_F(ShellCorePosixPieces, SpawnSetsEnvironmentOutputAndGroup) {
  const auto script = dir / "child.sh";
  writeFile(script,
            "#!/bin/sh\necho \"$1 $VM_TEST_VAR pgrp=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"\necho "
            "err >&2\nexit 7\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto log = dir / "out.log";
  writeFile(log, "before\n");
  SpawnOptions options{script, {"run"}, {{"VM_TEST_VAR", "value"}}, log, true};
  auto child = posixSpawn(options);
  ASSERT_TRUE(child) << child.error;
  ChildProcess& c = **child.value;
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<pid_t>(c.pid()), &info, WEXITED | WNOWAIT), 0);
  auto status = c.tryWait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 7);
  EXPECT_EQ(c.tryWait()->code(), 7);
  const std::string pid = std::to_string(c.pid());
  EXPECT_EQ(readFile(log), "before\nrun value pgrp=" + pid + " pid=" + pid + "\nerr\n");
}

TEST_F(ShellCorePosixPieces, SpawnOfAMissingProgramFails) {
  auto child = posixSpawn(SpawnOptions{dir / "nope", {"run"}, {}, {}, true});
  EXPECT_FALSE(child);
  EXPECT_EQ(child.error, "No such file or directory");
}

TEST_F(ShellCorePosixPieces, SignalledChildReportsItsSignal) {
  auto child = posixSpawn(SpawnOptions{"/bin/sleep", {"1000"}, {}, {}, true});
  ASSERT_TRUE(child);
  ChildProcess& c = **child.value;
  EXPECT_FALSE(c.tryWait());
  EXPECT_TRUE(c.terminateGroup());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<pid_t>(c.pid()), &info, WEXITED | WNOWAIT), 0);
  auto status = c.tryWait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, ExitKind::Signal);
  EXPECT_EQ(status->value, SIGTERM);
  EXPECT_FALSE(status->code());
}

// Scratch folder of the test process `owner`, shared with the death-test child it starts.
std::filesystem::path parentDeathDir(pid_t owner) {
  return std::filesystem::temp_directory_path() / ("vm-pdeath-" + std::to_string(owner));
}

TEST(ShellCorePosixSpawn, AChildToldToEndWithItsParentEndsWithTheProcessNotTheThread) {
  const auto shared = parentDeathDir(::getpid());
  std::filesystem::remove_all(shared);
  writeFile(shared / "child.sh",
            "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.part\"\n"
            "mv \"$(dirname \"$0\")/pid.part\" \"$(dirname \"$0\")/pid\"\nexec sleep 30\n");
  std::filesystem::permissions(shared / "child.sh", std::filesystem::perms::owner_all);
  // Orphans come to this process, so it sees how the child ends once its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto dir = parentDeathDir(::getppid());
        // Started from a thread that ends at once, as the supervision monitor does: the child
        // must live on for as long as the process does.
        std::thread([&] {
          SpawnOptions options{dir / "child.sh", {}, {}, {}, true};
          options.endWithParent = true;
          auto child = posixSpawn(options);
          if (!child) ::_exit(3);
          child.value->release();
        }).join();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(dir / "pid")) {
          if (std::chrono::steady_clock::now() > limit) ::_exit(4);
          std::this_thread::yield();
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const pid_t child = static_cast<pid_t>(std::stoi(readFile(shared / "pid")));
  int raw = 0;
  pid_t got = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((got = ::waitpid(child, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  if (got == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &raw, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  std::filesystem::remove_all(shared);
  ASSERT_EQ(got, child) << "the child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(raw));
  EXPECT_EQ(WTERMSIG(raw), SIGTERM);
}

TEST(ShellCoreCurlHttpCall, ReportsStatusBodyAndTimeOut) {
  vm::testing::LoopbackHttp server;
  server.respond(418, "çay");
  HttpCall call;
  call.method = "POST";
  call.url = server.url() + "/x";
  call.body = "{}";
  call.headers = {{"Content-Type", "application/json"}};
  auto reply = curlHttpCall(call);
  ASSERT_TRUE(reply) << reply.error;
  EXPECT_EQ(reply.value->status, 418);
  EXPECT_EQ(reply.value->body, "çay");
  EXPECT_EQ(server.requests().at(0).body, "{}");

  server.hang();
  call.timeout = std::chrono::milliseconds(200);
  auto late = curlHttpCall(call);
  // The server records a request on its own thread, which may be behind the client's time-out.
  ASSERT_TRUE(server.waitForHangs(1, std::chrono::seconds(30)));
  EXPECT_FALSE(late);
  EXPECT_NE(late.error.find("imed out"), std::string::npos) << late.error;
  // The transport's own words, as the shell shows them after its own prefix.
  EXPECT_EQ(late.error.rfind("Operation timed out", 0), 0u) << late.error;

  call.url = "ftp://127.0.0.1/x";
  EXPECT_FALSE(curlHttpCall(call));

  // Addresses a browser refuses never reach the transport (a panel address is sent as typed).
  for (const std::string& bad : {server.url() + ":2/x", server.url() + ".evil.example/x",
                                "http://u:p@" + server.url().substr(7) + "/x"}) {
    call.url = bad;
    const auto refused = curlHttpCall(call);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error, "Invalid URL") << bad;
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace vm::shell
