#pragma once
// Which coding-agent CLIs this computer has: found on the search path, asked for their version,
// and checked for a sign-in. Used by `status` and, through run, by the office link's `hello`.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"

namespace vm::runner {

struct DetectedCli {
  std::string name;     // "agy", "claude", "codex" or "pi"
  std::string version;  // at most 40 characters; "?" when the probe said nothing usable
  bool signedIn = false;
  std::optional<std::vector<std::string>> models;  // not probed here: always absent
};

struct DetectOptions {
  std::optional<vm::proc::Env> env;  // default: the process's environment
  std::optional<std::string> home;   // default: the user's home folder
  std::chrono::milliseconds versionTimeout{10000};
};

// The CLIs' names in report order.
const std::vector<std::string>& cliNames();

// The environment CLIs are looked up in: PATH extended by the usual per-user install folders.
vm::proc::Env cliSearchEnv(vm::proc::Env env, const std::string& home);

// The version in a `--version` output: the first "1.2", "1.2.3" or "1.2.3-beta.1" run, else the
// trimmed text; cut to 40 characters; "?" when empty.
std::string versionFromOutput(const std::string& output);

// Whether the CLI's own login files or key variables are present.
bool isSignedIn(const std::string& name, const vm::proc::Env& env, const std::string& home);

// Blocking: probes every CLI found at the same time and returns them in report order.
std::vector<DetectedCli> detectClis(const DetectOptions& options = {});

// "<name> <version>", with " (giriş yok)" when not signed in.
std::string cliLine(const DetectedCli& cli);

}  // namespace vm::runner
