#pragma once
// The checks every bridge request passes before it is served: which origins get CORS (and may
// open the extension socket), where the presented token comes from, and its comparison.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace vm::extension {

inline constexpr std::size_t kMaxBodyBytes = 524288;

const std::vector<std::string>& defaultOriginPrefixes();  // chrome-extension://, moz-extension://

// A case-sensitive prefix test against the bridge's origin prefixes.
bool originAllowed(std::string_view origin, const std::vector<std::string>& prefixes);

// The first place that holds a value decides, even when that value is wrong: the Authorization
// header's bearer token, then x-velmoran-bridge-token, then the query parameter `token`.
std::string extractToken(const std::optional<std::string>& authorization,
                         const std::optional<std::string>& tokenHeader, std::string_view query);

// Byte-wise, in time independent of where the first difference lies; never matches empty.
bool constantTimeTokenMatch(std::string_view presented, std::string_view expected);

// A request body as a JSON object: blank -> {}; throws vm::ExecError "geçersiz JSON gövdesi" or
// "JSON nesnesi bekleniyordu".
Json parseJsonBody(std::string_view bytes);

}  // namespace vm::extension
