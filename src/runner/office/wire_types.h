#pragma once
// Plain records shared by the office link and the engines it serves: the parts of `hello` that
// describe agent CLIs and the terminal offer, and the device level the office sets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"
#include "runner/safety/levels.h"

namespace vm::office {

// "read" until the office says otherwise; any unknown value the office sends counts as read.
using DeviceLevel = vm::safety::DeviceLevel;

std::string_view levelName(DeviceLevel level);  // "read", "approve", "auto"
DeviceLevel levelFromWire(const Json& value);   // anything unknown -> Read

// One agent CLI as announced in `hello`.
struct DetectedCli {
  std::string name;  // "agy", "claude", "codex", "api" or "pi"
  std::string version;
  bool signedIn = false;
  std::optional<std::vector<std::string>> models;  // absent is not the same as empty
};

struct TerminalCaps {
  bool allowed = false;
  bool pty = false;
};

// The fixed identity fields of `hello`.
struct HelloIdentity {
  std::string name;      // host name
  std::string platform;  // "win32", "darwin" or "linux"
  std::string arch;      // processor architecture as Node.js names it ("x64", "arm64")
  std::string version;   // runner version
};

}  // namespace vm::office
