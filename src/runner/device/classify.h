#pragma once
// What an action or command is (read, write or floor) and the protected-path tables. Shared with
// the agents' hook checks, the API loop's local tools and verification.
#include <optional>
#include <string>
#include <string_view>

#include "common/sys/process.h"
#include "common/text/json.h"
#include "runner/device/device_action.h"

namespace vm::device {

enum class ActionKind { Read, Write, Floor };

struct Classification {
  ActionKind kind = ActionKind::Write;
  std::string reason;      // for Floor
  bool permanent = false;  // protected configuration: needs an approval at every level
};

// Trims white space, turns "\" into "/", removes one leading and one trailing quote (' or ").
std::string normalizePath(std::string_view path);

// The path as the file system would read it, worked out from its text alone: "\" as "/",
// repeated slashes and "." names dropped, "name/.." folded (a ".." that climbs above the start
// stays). On win32 also what Windows ignores in a name: a stream suffix (":$DATA", ":name")
// and trailing dots and blanks.
std::string lexicalPath(std::string_view path, vm::proc::Platform platform);

// Reason of the first matching rule on the normalised path, else nullopt.
std::optional<std::string> protectedConfigReason(std::string_view path);
std::optional<std::string> protectedLinterConfigReason(std::string_view path);
// The same with only the rules that protect a place (an agent's configuration folder, a
// repository's hooks and workflows), leaving out those that refuse a file by its bare name
// wherever it lies (SKILL.md, .mcp.json, .env, keys): for files that are plainly the user's own,
// such as the notes of a vault.
std::optional<std::string> protectedConfigPlaceReason(std::string_view path);

// The same check on every spelling of one path that names the same file: as given, lexically
// normalised ("/./", "//", "a/.."), and resolved against `home` ("~", relative paths). Only ever
// adds refusals to protectedConfigReason.
std::optional<std::string> protectedConfigReasonAnySpelling(std::string_view path,
                                                            std::string_view home);
std::optional<std::string> protectedLinterConfigReasonAnySpelling(std::string_view path,
                                                                  std::string_view home);

// Splits at white space and ; & | < > ( ) =; the protected-configuration reason of the first
// piece that has one (each piece also checked lexically normalised).
std::optional<std::string> commandProtectedReason(std::string_view command);

// Floor with the reason of the first matching floor pattern, else Write.
Classification classifyCommand(std::string_view command);

// A desktop key text that names a system shortcut (alt+f4, ctrl+alt+del, win+r, cmd+q,
// super+r) in any spelling the key parser accepts.
bool isSystemShortcut(std::string_view keyText);

// Read / write / floor of a validated action. `home` resolves "~" and relative paths for the
// protected-configuration check of write_file.
Classification classifyDeviceAction(const DeviceAction& action, std::string_view home = {});

// A browser element about to be typed into (act "type") or clicked (act "click"): password and
// card fields, pay/send/delete buttons are Floor.
Classification classifyBrowserTarget(const Json& element, std::string_view act);

}  // namespace vm::device
