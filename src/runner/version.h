#pragma once
// The runner's identity as it reports itself to the office: in `hello`, at pairing and in the
// start log line.
#include <string>

namespace vm::runner {

inline constexpr const char* kVersion = "0.1.0";

// "win32", "darwin" or "linux" (every other system reports as linux).
const char* platformName();
// The processor architecture as Node.js names it: "x64", "arm64", "ia32", "arm", ...
const char* archName();
// The computer's host name; empty when the system will not say.
std::string hostName();

}  // namespace vm::runner
