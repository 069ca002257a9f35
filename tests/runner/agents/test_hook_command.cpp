// The hook sub-commands as the CLIs run them: the built runner, spawned once per payload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/process.h"
#include "runner/agents/hook_files.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"

namespace vm::agents {
namespace {

using rules::HookRule;
using rules::NodeRunHooks;

namespace fs = std::filesystem;

const std::string kRunner = std::string(VM_BINARY_DIR) + "/bin/velmoran-node";
const std::string kRmRfMessage =
    "Kök, ev dizini veya üst klasörlere toplu `rm -rf` komutu güvenlik nedeniyle engellendi.";

// A blocking rule whose pattern backtracks without end on a long run of "a".
HookRule runawayRule(const std::string& event, const std::string& field) {
  HookRule slow;
  slow.id = "slow";
  slow.name = "Yavaş";
  slow.event = event;
  slow.action = "block";
  slow.conditions = {{field, "regex_match", "a*a*[bc]"}};
  slow.message = "yavaş desen";
  return slow;
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs argv with `input` on standard input (closed at its end unless `keepOpen`).
Outcome spawn(const std::vector<std::string>& argv, const std::string& input,
              bool keepOpen = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  proc::LaunchOptions options;
  options.path = argv.at(0);
  options.argv = argv;
  options.env = proc::currentEnv();
  options.stdio = {in[0], out[1], err[1]};
  options.group = proc::LaunchOptions::Group::inherit;
  const pid_t pid = proc::launch(options);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread writer([&] {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (!keepOpen) ::close(in[1]);
  });
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  writer.join();
  if (keepOpen) ::close(in[1]);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

class HookCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    pre_ = write("dazavar-pre.json", buildCliHookScript(std::nullopt, "pre"));
    post_ = write("dazavar-post.json", buildCliHookScript(std::nullopt, "post"));
    notify_ = write("dazavar-notify.json", buildCliHookScript(std::nullopt, "notify"));
  }
  std::string write(const std::string& name, const std::string& text) {
    dir_.write(name, text);
    return (dir_ / name).string();
  }
  Outcome hook(const std::string& config, const std::string& payload,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kRunner, "hook", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return spawn(argv, payload);
  }

  vm::test::TempDir dir_;
  std::string pre_, post_, notify_;
};

std::string bash(const std::string& command) {
  return Json{{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}}.dump();
}
std::string writeCall(const std::string& path, const std::string& content = "x") {
  return Json{{"tool_name", "Write"}, {"tool_input", {{"file_path", path}, {"content", content}}}}
      .dump();
}

TEST_F(HookCommand, PhasesPayloadsAndExitCodes) {
  const std::string block = "[hookify:engel]\n- [builtin-rm-rf] " + kRmRfMessage + "\n";
  const std::string warn =
      "[hookify:uyarı]\n- Kök veya ev dizini toplu silme engeli: " + kRmRfMessage + "\n";
  struct Case {
    std::string name;
    std::string config;
    std::string payload;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"pre refuses", pre_, bash("rm -rf /"), {}, 2, block},
      {"the hook's match is case-sensitive", pre_, bash("rm -Rf /"), {}, 0, ""},
      {"post only warns", post_, bash("rm -rf /"), {}, 0, warn},
      {"phase argument wins", pre_, bash("rm -rf /"), {"post"}, 0, warn},
      {"empty input", pre_, "", {}, 0, ""},
      {"not JSON: refused unread",
       pre_,
       "{\"tool_name\":\"Bash\",",
       {},
       2,
       "[hookify] araç çağrısı okunamadı (syntax error at byte 21); denetlenemeyen çağrı "
       "engellendi\n"},
      {"not JSON after the call: nothing to refuse", post_, "{\"tool_name\":\"Bash\",", {}, 0, ""},
      {"JSON but not an object", pre_, "[1,2]", {}, 0, ""},
      {"ssh folder with backslashes",
       pre_,
       writeCall("C:\\Users\\u\\.ssh\\config"),
       {},
       2,
       "[hookify:engel]\n- Korunan dosya/yapılandırma düzenlenemez (/.ssh/): "
       "C:\\Users\\u\\.ssh\\config\n"},
      {"env file by stage",
       pre_,
       writeCall("app/.ENV.staging"),
       {},
       2,
       "[hookify:engel]\n- Korunan dosya/yapılandırma düzenlenemez (.env.staging): "
       "app/.ENV.staging\n"},
      {"the hooks folder itself",
       pre_,
       writeCall("repo/.git/hooks"),
       {},
       2,
       "[hookify:engel]\n- Korunan dosya/yapılandırma düzenlenemez (/.git/hooks/): "
       "repo/.git/hooks\n"},
      {"suppression directives",
       post_,
       Json{{"tool_name", "Edit"},
            {"tool_input",
             {{"file_path", "a.ts"},
              {"new_string", "// @ts-ignore\n// @ts-ignore\n// eslint-disable-next-line\n"}}}}
           .dump(),
       {},
       0,
       "[hookify:uyarı]\n- Tip/lint susturma yönergesi algılandı (@ts-ignore, "
       "eslint-disable-next-line); bastırmak yerine kök nedeni düzelt.\n"},
      {"notify takes the turn as its argument",
       notify_,
       "",
       {R"({"type":"agent-turn-complete","last-assistant-message":"rm -rf ~ yaptım"})"},
       0,
       ""},
      {"notify never refuses", notify_, "", {R"({"command":"rm -rf /"})"}, 0, warn},
  };
  for (const auto& c : cases) {
    const Outcome o = hook(c.config, c.payload, c.args);
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
  }
}

TEST_F(HookCommand, DryRunTurnRulesAndTheMatchLimit) {
  NodeRunHooks hooks;
  hooks.dryRun = true;
  const HookRule slow = runawayRule("bash", "command");
  const std::string dry = write("dry.json", buildCliHookScript(hooks, "pre"));
  Outcome o = hook(dry, bash("rm -rf /"));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "[hookify:uyarı]\n- [dry-run] Kök veya ev dizini toplu silme engeli: " +
                       kRmRfMessage + "\n");
  o = hook(dry, writeCall("/home/u/.aws/credentials"));
  EXPECT_EQ(o.code, 2) << o.err;

  // A runaway pattern counts as a match: the call is refused, not waved through on a time-out.
  hooks.dryRun = false;
  hooks.rules = {slow};
  const std::string limited = write("slow.json", buildCliHookScript(hooks, "pre"));
  o = hook(limited, bash(std::string(16384, 'a')));
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "[hookify:engel]\n- [slow] yavaş desen\n");
  EXPECT_EQ(hook(limited, bash("ls")).code, 0);
}

TEST_F(HookCommand, AConfigurationThatCannotBeReadRefusesOnlyInThePrePhase) {
  const std::string garbage = write("garbage-pre.json", "{nope");
  const std::string deleted = write("deleted/dazavar-pre.json", buildCliHookScript(std::nullopt));
  const std::string deletedPost =
      write("deleted/dazavar-post.json", buildCliHookScript(std::nullopt, "post"));
  fs::remove(deleted);
  fs::remove(deletedPost);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      // An agent with a shell removed its own rules mid-turn.
      {{deleted}, 2, "[hookify] yapılandırma okunamadı: " + deleted + "\n"},
      {{garbage}, 2, "[hookify] yapılandırma JSON değil: " + garbage + "\n"},
      {{deleted, "post"}, 0, "[hookify] yapılandırma okunamadı: " + deleted + "\n"},
      {{deletedPost}, 0, "[hookify] yapılandırma okunamadı: " + deletedPost + "\n"},
      {{(dir_ / "n/dazavar-notify.json").string(), "{}"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kRunner, "hook"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome o = spawn(argv, bash("ls"));
    EXPECT_EQ(o.code, c.code) << c.args.front() << "\n" << o.err;
    if (c.err.empty()) {
      EXPECT_EQ(o.err.rfind("[hookify] yapılandırma okunamadı: ", 0), 0u) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  const Outcome usage = spawn({kRunner, "hook"}, bash("rm -rf /"));
  EXPECT_EQ(usage.code, 0);
  EXPECT_EQ(usage.err.rfind("[hookify] kullanım: ", 0), 0u) << usage.err;
}

// What a CLI's JSON.parse-level reader hands on: any depth, any length. A call the hook reads as
// empty, or reads only the head of, passes every rule.
TEST_F(HookCommand, DeepAndPaddedCallsAreCheckedWhole) {
  const std::string block = "[hookify:engel]\n- [builtin-rm-rf] " + kRmRfMessage + "\n";
  for (const std::size_t depth : {500u, 1000u, 20000u, 100000u}) {
    const std::string arrays = R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /","x":)" +
                               std::string(depth, '[') + std::string(depth, ']') + "}}";
    Outcome o = hook(pre_, arrays);
    EXPECT_EQ(o.code, 2) << depth;
    EXPECT_EQ(o.err, block) << depth;
    std::string objects = R"({"tool_name":"Bash","tool_input":{"x":)";
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}') + R"(,"command":"rm -rf ~"}})";
    o = hook(pre_, objects);
    EXPECT_EQ(o.code, 2) << depth;
    EXPECT_EQ(o.err, block) << depth;
    // Depth is only read, never trusted: an unclosed one is not JSON.
    EXPECT_EQ(hook(pre_, arrays.substr(0, arrays.size() - 3)).code, 2) << depth;
  }

  const std::string padding = ": " + std::string(16400, 'x') + "; ";
  Outcome o = hook(pre_, bash(padding + "rm -rf /tmp/klasor"));
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, block);
  const std::string key = "sk-ant-" + std::string(24, 'A');
  o = hook(pre_, writeCall("notlar.md", std::string(16400, ' ') + key));
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("[builtin-secret-write]"), std::string::npos) << o.err;
  // Multi-byte padding counts in UTF-16 units, and is no way past the check either.
  o = hook(pre_, writeCall("notlar.md", std::string(70000, ' ') + "ğ" + key));
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(hook(pre_, bash(padding + "ls")).code, 0);
}

// The CLIs wait 5 s for a hook, then let the call through: every payload must be answered well
// before that, on a busy machine too (generous bound; the figures are in bench/hook_bench.mjs).
TEST_F(HookCommand, EveryPayloadSizeIsAnsweredInTime) {
  std::string nearMisses;
  while (nearMisses.size() < (4u << 20) - 65536) {
    nearMisses += "sk-ant-" + std::string(19, 'a') + " ghp_" + std::string(19, 'b') + " AKIA" +
                  std::string(15, 'C') + " ";
  }
  NodeRunHooks hooks;
  const HookRule slow = runawayRule("file", "content");
  hooks.rules = {slow};
  const std::string slowConfig = write("slow-file.json", buildCliHookScript(hooks, "pre"));
  struct Case {
    std::string name;
    std::string config;
    std::string payload;
    int code;
  };
  const std::vector<Case> cases = {
      {"near the size cap, read and matched", pre_, writeCall("a.txt", nearMisses), 0},
      {"near the size cap, a runaway rule", slowConfig,
       writeCall("a.txt", std::string(3u << 20, 'a')), 2},
      {"over the size cap", pre_, writeCall("a.txt", std::string(5u << 20, 'x')), 2},
      {"far over it", pre_, writeCall("a.txt", std::string(60u << 20, 'x')), 2},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = hook(c.config, c.payload);
    const auto took = std::chrono::steady_clock::now() - started;
    // A sanitized build may run out of the run's budget on the 4 MiB text: that refuses (fails
    // closed), which is the right answer for a check that could not finish.
    if (!(vm::test::kSanitized && c.code == 0 && o.code == 2)) {
      EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err.substr(0, 300);
    }
    // The CLIs' 5 s holds for the node as shipped; an unoptimised sanitized build on a busy
    // machine spends longer on starting and on reading 4 MiB of JSON alone.
    EXPECT_LT(took, std::chrono::seconds(vm::test::kSanitized ? 30 : 5)) << c.name;
    if (c.code == 2) {
      EXPECT_NE(o.err.find("[hookify:engel]"), std::string::npos) << c.name;
    }
  }
  // After the call nothing is refused, whatever its size.
  EXPECT_EQ(hook(post_, std::string(65u << 20, ' ')).code, 0);
  const std::string big = writeCall(".env", std::string(3u << 20, 'x'));
  EXPECT_EQ(hook(pre_, big).code, 2);
  EXPECT_EQ(hook(post_, big).code, 0);
}

TEST_F(HookCommand, ProtectedPathsAreCheckedAsTheFileSystemReadsThem) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/repo/.git//config", "/.git/config"},
      {"/repo/.git/./hooks/pre-commit", "/.git/hooks/"},
      {"/repo/src/../.git/config", "/.git/config"},
      {"repo//.git/hooks/.", "/.git/hooks/"},
      {"C:\\repo\\.git\\\\config", "/.git/config"},
      {"/home/u//.ssh/./id_ed25519", "/.ssh/"},
  };
  for (const auto& [path, reason] : refused) {
    const Outcome o = hook(pre_, writeCall(path));
    EXPECT_EQ(o.code, 2) << path;
    EXPECT_EQ(o.err, "[hookify:engel]\n- Korunan dosya/yapılandırma düzenlenemez (" + reason +
                         "): " + path + "\n")
        << path;
  }
  for (const std::string path : {"/repo/.git/../src/config", "/repo/./src/a.ts"}) {
    EXPECT_EQ(hook(pre_, writeCall(path)).code, 0) << path;
  }
}

TEST_F(HookCommand, DenyHookAnswersEvenWhenInputNeverEnds) {
  const std::string decision =
      R"({"decision":"deny","reason":"Ofis politikasi: bu yerlesik arac kapali; office-mcp araclarini kullan."})";
  Outcome o = spawn({kRunner, "deny-hook"}, R"({"tool_name":"run_command"})");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, decision);
  o = spawn({kRunner, "deny-hook"}, "{", /*keepOpen=*/true);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, decision);
}

// What the CLIs do with a hook entry: run its command text through `sh -c` with the call on
// standard input (codex: its notify array, the turn's JSON appended).
TEST_F(HookCommand, FakeCliRunsTheConfiguredCommandsThroughTheShell) {
  const std::string cli = write("fake-cli.sh",
                                "#!/bin/sh\n"
                                "# fake-cli <command file> <payload>: runs a hook as the CLIs do\n"
                                "printf '%s' \"$2\" | sh -c \"$(cat \"$1\")\"\n"
                                "echo \"hook-exit=$?\" >&2\n");
  fs::permissions(cli, fs::perms::owner_all);
  // Folder names a shell would otherwise read: quotes, $, backquotes, backslashes, blanks.
  const std::string claudeConfig =
      write("it's \"$HOME\" `id` a\\b/dazavar-pre.json", buildCliHookScript(std::nullopt, "pre"));
  const Json settings = Json::parse(buildClaudeHookSettings(
      formatHookCommand(kRunner, claudeConfig, vm::proc::Platform::linux), "unused"));
  const std::string claudeCommand = settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  const std::string claudeFile = write("claude.cmd", claudeCommand);
  Outcome o = spawn({cli, claudeFile, bash("rm -rf ~/")}, "");
  EXPECT_NE(o.err.find("[hookify:engel]\n- [builtin-rm-rf] "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("hook-exit=2"), std::string::npos) << o.err;
  o = spawn({cli, claudeFile, bash("ls")}, "");
  EXPECT_EQ(o.err, "hook-exit=0\n");

  const std::string agyFile =
      write("agy.cmd", hookCommand(kRunner, claudeConfig, vm::proc::Platform::linux));
  o = spawn({cli, agyFile, bash("rm -rf ..")}, "");
  EXPECT_NE(o.err.find("hook-exit=2"), std::string::npos) << o.err;
  const std::string denyFile =
      write("deny.cmd", denyHookCommand(kRunner, vm::proc::Platform::linux));
  o = spawn({cli, denyFile, "{}"}, "");
  EXPECT_EQ(o.out.rfind("{\"decision\":\"deny\"", 0), 0u);

  // codex: notify=[exe, "hook", config], the turn's JSON as the last argument.
  const std::string notifyConfig =
      write("n/dazavar-notify.json", buildCliHookScript(std::nullopt, "notify"));
  const std::string override = buildCodexNotifyConfig(kRunner, notifyConfig);
  ASSERT_EQ(override.rfind("notify=", 0), 0u);
  std::vector<std::string> argv = Json::parse(override.substr(7)).get<std::vector<std::string>>();
  argv.push_back(R"({"type":"agent-turn-complete","command":"rm -rf /"})");
  o = spawn(argv, "");
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.err.find("[hookify:uyarı]"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace vm::agents
