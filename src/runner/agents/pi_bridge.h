#pragma once
// pi's bridge to the office's tools: an extension module (TypeScript without type annotations,
// so also plain JavaScript) that registers the office endpoint's tools with pi. pi resolves the
// module's `typebox` import from the module's folder upwards, so the module lives in a private
// folder under the user's home, never under a folder other users can write to.
#include <optional>
#include <string>
#include <string_view>

namespace vm::agents {

inline constexpr const char* kPiBridgeFile = "ofis-kopru.ts";

std::string piBridgeSource();

// The first of `folder` and its ancestors that other users may write to (they could plant a
// module there that the bridge would load), or nullopt.
std::optional<std::string> worldWritableAncestor(const std::string& folder);

// A new 0700 folder `velmoran-pi-*` under `<userHome>/.velmoran/pi-kopru`; throws when that
// place is not private.
std::string makePiBridgeFolder(const std::string& userHome);

// Whether pi's `--version` output names 0.77 or later (`--exclude-tools` came with it).
bool piSupportsExcludeTools(std::string_view version);

}  // namespace vm::agents
