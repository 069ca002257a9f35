#pragma once
// What an action or command is (read, write or floor) and what the device level lets through
// without the user's approval.
#include <optional>
#include <string>

#include "runner/safety/levels.h"

namespace vm::safety {

enum class ActionKind { Read, Write, Floor };

struct Classification {
  ActionKind kind = ActionKind::Write;
  std::string reason;      // for Floor
  bool permanent = false;  // protected configuration: needs an approval at every level
};

// A write to protected configuration: refused at every level unless the user approved it.
Classification permanentFloor(const std::string& reason);

// nullopt: the action may run; else the Turkish refusal. Reads pass at every level; the level
// decides first, then a permanent floor, then the hard floor (`hardFloor` on), each lifted by
// an approval.
std::optional<std::string> levelGate(const Classification& c, DeviceLevel level, bool hardFloor,
                                     bool approved);

}  // namespace vm::safety
