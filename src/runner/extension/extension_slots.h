#pragma once
// Unpacked browser extensions registered with the bridge, each checked once when registered,
// and the Chromium arguments that would load exactly these extensions.
#include <optional>
#include <string>
#include <vector>

#include "common/text/json.h"

namespace vm::extension {

struct ExtensionSlot {
  std::string id;
  std::string dir;  // absolute, normalised
  std::string name;
  std::string version;
  int manifestVersion = 3;
  std::vector<std::string> permissions;  // permissions then host_permissions, texts only
};

Json toJson(const ExtensionSlot& slot);

// Permissions a slot may not request unless the caller gives its own list.
const std::vector<std::string>& defaultDeniedPermissions();

// Blocking (reads the folder): run it off the loop thread. Throws std::runtime_error with the
// reason (file-system text, JSON reader text, "Desteklenmeyen manifest_version (...): <path>",
// "Eklenti izni engellendi (<id>): <permission>").
ExtensionSlot validateExtensionSlot(const std::string& id, const std::string& dir,
                                    const std::optional<std::vector<std::string>>& denied = {});

class ExtensionSlotRegistry {
 public:
  void registerSlot(ExtensionSlot slot);  // same id: replaced in place
  const std::vector<ExtensionSlot>& list() const { return slots_; }
  std::vector<std::string> chromiumArgs() const;

 private:
  std::vector<ExtensionSlot> slots_;
};

}  // namespace vm::extension
