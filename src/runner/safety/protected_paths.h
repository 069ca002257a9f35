#pragma once
// The protected-path tables: agents' configuration and hooks, the rules that guard agents, keys,
// and linter configuration. Shared by the device gate, the agents' hook checks, the API loop's
// local tools and the notes mirror.
#include <optional>
#include <string>
#include <string_view>

namespace vm::safety {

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

}  // namespace vm::safety
