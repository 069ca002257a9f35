#pragma once
// The command classes: the hard floor of shell commands (deleting, irreversible git, disks,
// administrator rights, power, system settings, download-and-run) and commands that touch
// protected configuration.
#include <optional>
#include <string>
#include <string_view>

#include "runner/safety/gate.h"

namespace vm::safety {

// Splits at white space and ; & | < > ( ) =; the protected-configuration reason of the first
// piece that has one (each piece also checked lexically normalised).
std::optional<std::string> commandProtectedReason(std::string_view command);

// Floor with the reason of the first matching floor pattern, else Write.
Classification classifyCommand(std::string_view command);

}  // namespace vm::safety
